// The general decoder on FFmpeg, and the entry points that pick a decoder and keep its output.
// The file is opened by us and handed to FFmpeg through our own I/O context, so a path is never
// read as one of FFmpeg's protocol URLs ("concat:", "http:").

#include "media/audio_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "core/handles.h"
#include "media/audio_output.h"
#include "media/audio_samples.h"
#include "media/sample_buffer.h"

namespace halvo {

namespace {

// The piece in which FFmpeg asks read_packet for data; open_container allocates the buffer at this
// size.
constexpr int k_io_buffer_size = 64 * 1024;

using File = std::unique_ptr<FILE, Freer<std::fclose>>;

// FFmpeg's release functions take the address of a pointer and null it, while a deleter is given
// the pointer itself. Each wrapper passes the address of its own parameter.
void free_format(AVFormatContext* ctx) { avformat_close_input(&ctx); }
void free_codec(AVCodecContext* ctx) { avcodec_free_context(&ctx); }
void free_packet(AVPacket* packet) { av_packet_free(&packet); }
void free_frame(AVFrame* frame) { av_frame_free(&frame); }
void free_swr(SwrContext* swr) { swr_free(&swr); }
// The buffer is looked up in the context because FFmpeg may have replaced the one open_container
// allocated. avio_context_free does not release it, so it has to go first, while the context can
// still be read.
void free_io(AVIOContext* io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
}
using FormatPtr = std::unique_ptr<AVFormatContext, Freer<free_format>>;
using CodecPtr = std::unique_ptr<AVCodecContext, Freer<free_codec>>;
using PacketPtr = std::unique_ptr<AVPacket, Freer<free_packet>>;
using FramePtr = std::unique_ptr<AVFrame, Freer<free_frame>>;
using SwrPtr = std::unique_ptr<SwrContext, Freer<free_swr>>;
using IoPtr = std::unique_ptr<AVIOContext, Freer<free_io>>;

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The log level is global to the process and decoders may run on several threads, hence the
// call_once.
void silence_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// FFmpeg's read callback. A short read is returned as it is; 0 is never returned, since FFmpeg
// expects AVERROR_EOF at the end, and the stream's error flag tells a failed read from a finished
// file.
int read_packet(void* opaque, uint8_t* buffer, int size) {
    FILE* file = static_cast<FILE*>(opaque);
    size_t read = std::fread(buffer, 1, size_t(size), file);
    if (read > 0) return int(read);
    return std::ferror(file) ? AVERROR(EIO) : AVERROR_EOF;
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
    FILE* file = static_cast<FILE*>(opaque);
    // A question about the size, not a move: the position is put back afterwards, because the next
    // read_packet goes on from it.
    if (whence == AVSEEK_SIZE) {
        off_t here = ftello(file);
        if (fseeko(file, 0, SEEK_END) != 0) return AVERROR(errno);
        off_t size = ftello(file);
        fseeko(file, here, SEEK_SET);
        return size;
    }
    // AVSEEK_FORCE is a flag FFmpeg may mix into `whence`; fseeko knows only the plain SEEK_
    // values, so it is masked out.
    if (fseeko(file, off_t(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
    return ftello(file);
}

// The decoder's output as interleaved floats, through FFmpeg's own converter.
class FloatConverter {
public:
    // Input and output share one rate, so a frame never yields more than its own nb_samples. A
    // stereo frame of 1024 needs room for 2048 floats. The converter is rebuilt when the stream
    // changes its format, rate or channel count.
    Result<void> append(const AVFrame& frame, AudioOutput& out) {
        const int channels = frame.ch_layout.nb_channels;
        if (!m_swr || frame.format != m_format || frame.sample_rate != m_rate || channels != m_channels)
            TRY(configure(frame));
        // Converted into a small buffer that stays in cache and then handed on.
        const size_t wanted = size_t(frame.nb_samples) * size_t(channels);
        // The buffer only grows, so it may be longer than this frame; the span handed on is sized
        // by `converted`, not by the vector.
        if (m_frame.size() < wanted) m_frame.resize(wanted);
        uint8_t* target = reinterpret_cast<uint8_t*>(m_frame.data());
        // Packed output needs a single target pointer, while planar input has one plane per
        // channel, which extended_data lists in full.
        int converted = swr_convert(m_swr.get(), &target, frame.nb_samples,
                                    const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
        if (converted < 0) return Error("decode error: " + av_error_text(converted));
        return out.write(std::span<const float>(m_frame.data(), size_t(converted) * size_t(channels)));
    }

private:
    // Gives both sides the same layout and rate, so only the sample format changes and nothing is
    // mixed or resampled.
    Result<void> configure(const AVFrame& frame) {
        SwrContext* swr = nullptr;
        // FFmpeg 5.1 takes the layouts without const; it only reads them.
        auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
        int err = swr_alloc_set_opts2(&swr, layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, layout,
                                      AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr);
        // Taken over before the error check, so a context whose swr_init fails is still released;
        // the previous converter goes here too.
        m_swr.reset(swr);
        if (err >= 0) err = swr_init(m_swr.get());
        if (err < 0) return Error("decode error: " + av_error_text(err));
        // Set only once the converter works; append() compares the next frame with these.
        m_format = frame.format;
        m_rate = frame.sample_rate;
        m_channels = frame.ch_layout.nb_channels;
        return {};
    }

    SwrPtr m_swr;
    std::vector<float> m_frame;
    int m_format = -1;
    int m_rate = 0;
    int m_channels = 0;
};

// The state receive_frames and feed_packet share for one file. The frame allocation may have
// failed and the codec is filled in later, so decode_ffmpeg_into checks both before the first
// packet.
struct Decoding {
    explicit Decoding(AudioOutput& output) : out(output) {}
    CodecPtr codec;
    FloatConverter converter;
    FramePtr frame{av_frame_alloc()};
    AudioOutput& out;
    AudioFormat format;  // channels 0 while neither the container nor a frame has said
};

// Takes every frame the decoder has ready. AVERROR_EOF after the final drain is the normal end.
Result<void> receive_frames(Decoding& d) {
    for (;;) {
        int err = avcodec_receive_frame(d.codec.get(), d.frame.get());
        // EAGAIN means the decoder wants another packet before it can give more.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
        // A damaged frame is dropped and the decoder asked again.
        if (err == AVERROR_INVALIDDATA) continue;
        if (err < 0) return Error("decode error: " + av_error_text(err));
        // Reached when the container named no channel count: begin() has waited for the first
        // frame to supply it, as the limit and the sinks depend on it.
        if (!d.out.begun()) {
            if (d.format.channels == 0) d.format.channels = uint16_t(d.frame->ch_layout.nb_channels);
            d.out.begin(d.format);
        }
        TRY(d.converter.append(*d.frame, d.out));
        av_frame_unref(d.frame.get());
    }
}

// Stop leaves the reading loop without an error; the final drain still runs.
enum class Fed { Continue, Stop };

// Corrupt packets are skipped; an input/output error ends the stream like its end.
Result<Fed> feed_packet(Decoding& d, const AVPacket* packet) {
    // A null packet tells the decoder that no more input follows. EAGAIN is not expected here,
    // since receive_frames empties the decoder after each packet it accepts.
    int err = avcodec_send_packet(d.codec.get(), packet);
    if (err == AVERROR_INVALIDDATA) return Fed::Continue;
    if (err == AVERROR(EIO)) return Fed::Stop;
    if (err < 0 && err != AVERROR_EOF) return Error("decode error: " + av_error_text(err));
    TRY(receive_frames(d));
    return Fed::Continue;
}

// Opens the file for demuxing through `io`, which the caller owns because the returned container
// keeps reading through it.
Result<FormatPtr> open_container(FILE* file, const std::filesystem::path& path, IoPtr& io) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(k_io_buffer_size));
    if (!buffer) return Error("unsupported format: " + av_error_text(AVERROR(ENOMEM)));
    io.reset(avio_alloc_context(buffer, k_io_buffer_size, 0, file, read_packet, nullptr, seek_file));
    if (!io) {
        // No context has taken the buffer over, so IoPtr cannot release it.
        av_free(buffer);
        return Error("unsupported format: " + av_error_text(AVERROR(ENOMEM)));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return Error("unsupported format: " + av_error_text(AVERROR(ENOMEM)));
    raw->pb = io.get();
    // Marks `pb` as the caller's, so closing the container leaves it for IoPtr to free.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only lends its extension to format detection; FFmpeg opens nothing itself.
    std::string hint = "input" + path.extension().string();
    int err = avformat_open_input(&raw, hint.c_str(), nullptr, nullptr);
    if (err < 0) return Error("unsupported format: " + av_error_text(err));  // raw is freed on failure
    FormatPtr format(raw);
    // Reads ahead to fill in stream parameters the header lacks; av_read_frame still delivers the
    // packets read here.
    err = avformat_find_stream_info(format.get(), nullptr);
    if (err < 0) return Error("unsupported format: " + av_error_text(err));
    return format;
}

Result<CodecPtr> open_decoder(const AVCodecParameters& params) {
    const AVCodec* codec = avcodec_find_decoder(params.codec_id);
    if (!codec) return Error(std::string("cannot create decoder: no decoder for ") + avcodec_get_name(params.codec_id));
    CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) return Error("cannot create decoder: " + av_error_text(AVERROR(ENOMEM)));
    // Copied before avcodec_open2, as many decoders need the container's setup data when they
    // open.
    int err = avcodec_parameters_to_context(context.get(), &params);
    if (err >= 0) err = avcodec_open2(context.get(), codec, nullptr);
    if (err < 0) return Error("cannot create decoder: " + av_error_text(err));
    return context;
}

// The length the container announces, in seconds (0 when it does not say).
double announced_seconds(const AVFormatContext& format, const AVStream& stream) {
    // The stream's own length comes first, counted in time_base ticks: 441000 ticks of 1/44100
    // make 10 seconds. The container's is in microseconds. An unknown length is a negative marker,
    // which the tests reject.
    if (stream.duration > 0 && stream.time_base.den > 0) return double(stream.duration) * av_q2d(stream.time_base);
    if (format.duration > 0) return double(format.duration) / AV_TIME_BASE;
    return 0;
}

}  // namespace

Result<void> decode_ffmpeg_into(const std::filesystem::path& path, AudioOutput& out) {
    silence_ffmpeg_log();
    // Declared first and so closed last: read_packet and seek_file use it for as long as `io` and
    // the container live.
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return Error(std::string("cannot open file: ") + std::strerror(errno));
    IoPtr io;
    // Declared after `io`, so the container goes first and never reads through a freed context.
    FormatPtr format = TRY(open_container(file.get(), path, io));

    int track = -1;
    // The first audio stream with a known codec is taken; video and further audio tracks are
    // ignored.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* params = format->streams[i]->codecpar;
        if (params->codec_type == AVMEDIA_TYPE_AUDIO && params->codec_id != AV_CODEC_ID_NONE) {
            track = int(i);
            break;
        }
    }
    if (track < 0) return Error("no audio tracks found");
    const AVCodecParameters& params = *format->streams[track]->codecpar;
    if (params.sample_rate <= 0) return Error("unknown sample rate");

    Decoding d(out);
    d.format.sample_rate = uint32_t(params.sample_rate);
    // 0 stands for unknown and puts off begin() until a frame arrives.
    d.format.channels = uint16_t(std::max(0, params.ch_layout.nb_channels));
    d.format.announced_seconds = announced_seconds(*format, *format->streams[track]);
    if (d.format.channels > 0) out.begin(d.format);
    d.codec = TRY(open_decoder(params));
    if (!d.frame) return Error("decode error: " + av_error_text(AVERROR(ENOMEM)));
    PacketPtr packet(av_packet_alloc());
    if (!packet) return Error("read error: " + av_error_text(AVERROR(ENOMEM)));

    for (;;) {
        int err = av_read_frame(format.get(), packet.get());
        if (err == AVERROR_EOF) break;
        if (err < 0) return Error("read error: " + av_error_text(err));
        Fed fed = Fed::Continue;
        if (packet->stream_index == track) {
            // The result is held back so that the packet is released before TRY can return.
            auto result = feed_packet(d, packet.get());
            av_packet_unref(packet.get());
            fed = TRY(std::move(result));
        } else {
            av_packet_unref(packet.get());
        }
        if (fed == Fed::Stop) break;
    }
    TRY(feed_packet(d, nullptr));  // drain what the decoder still holds
    // No frame came and no channel count was announced. The sink is still owed a format, so the
    // result is an empty mono recording.
    if (!out.begun()) {
        d.format.channels = 1;
        out.begin(d.format);
    }
    return {};
}

namespace {

// Keeps the whole recording at its own rate.
class CollectingSink : public AudioSink {
public:
    void begin(const AudioFormat& format) override {
        // A failed Opus attempt may have left samples here; the second begin() drops them.
        m_audio.samples.clear();
        m_audio.sample_rate = format.sample_rate;
        m_audio.channels = std::max<uint16_t>(1, format.channels);
        // Room for what the container announces (plus a little, as a compressed stream's
        // length is an estimate), so a long recording is not copied each time the buffer
        // doubles. Only a hint: it is capped, and a refused reservation leaves the buffer to
        // grow as it goes.
        constexpr double k_max_reserved = double(size_t(1) << 28);  // 1 GiB of floats
        // Ten minutes of 44100 Hz stereo give (606 + 1) × 44100 × 2 = 53,537,400 floats, which are
        // reserved. A full hour gives 320,783,400, above the cap of 268,435,456, and reserves
        // nothing. The negated comparison turns away a NaN as well.
        const double wanted = (format.announced_seconds * 1.01 + 1) * double(format.sample_rate) * m_audio.channels;
        if (format.announced_seconds <= 0 || !(wanted < k_max_reserved)) return;
        try {
            reserve_samples(m_audio.samples, size_t(wanted));
        } catch (const std::bad_alloc&) {
        }
    }
    void write(std::span<const float> samples) override {
        // A std::bad_alloc from here is caught in AudioOutput::write and becomes a decode error.
        m_audio.samples.insert(m_audio.samples.end(), samples.begin(), samples.end());
    }
    DecodedAudio take() { return std::move(m_audio); }

private:
    DecodedAudio m_audio;
};

// Converts to 16 kHz mono as the samples come.
class SpeechSink : public AudioSink {
public:
    void begin(const AudioFormat& format) override {
        // Replaces any earlier resampler together with the samples it had made.
        m_resampler.emplace(format.sample_rate, format.channels);
        if (format.announced_seconds <= 0) return;
        try {
            // No cap is needed, as AudioOutput has already held the length to the limit: four
            // hours ask for (14544 + 1) × 16000 = 232,720,000 samples.
            m_resampler->reserve(size_t((format.announced_seconds * 1.01 + 1) * k_speech_sample_rate));
        } catch (const std::bad_alloc&) {
        }
    }
    // Relies on begin() having made the resampler.
    void write(std::span<const float> samples) override { m_resampler->push(samples); }
    std::vector<float> take() { return m_resampler ? m_resampler->finish() : std::vector<float>{}; }

private:
    std::optional<SpeechResampler> m_resampler;
};

}  // namespace

Result<void> decode_audio_stream(const std::filesystem::path& path, AudioSink& sink, std::chrono::seconds max_duration) {
    const std::string extension = path.extension().string();
    if (extension == ".ogg" || extension == ".oga") {
        AudioOutput out(sink, max_duration);
        auto opus = decode_ogg_opus_into(path, out);
        // Passing the limit is final, since another decoder would meet the same long recording.
        // Other Opus errors are dropped here.
        if (opus.ok() || out.over_limit()) return opus;
    }
    // A fresh output, so the sample count and begun() start over for FFmpeg.
    AudioOutput out(sink, max_duration);
    return decode_ffmpeg_into(path, out);
}

Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path, std::chrono::seconds max_duration) {
    CollectingSink sink;
    // On an error the sink goes away with whatever it had collected; no partial recording is
    // returned.
    TRY(decode_audio_stream(path, sink, max_duration));
    return sink.take();
}

Result<std::vector<float>> decode_audio_16k_mono(const std::filesystem::path& path, std::chrono::seconds max_duration) {
    SpeechSink sink;
    TRY(decode_audio_stream(path, sink, max_duration));
    return sink.take();
}

Result<DecodedAudio> decode_ogg_opus_file(const std::filesystem::path& path, std::chrono::seconds max_duration) {
    CollectingSink sink;
    AudioOutput out(sink, max_duration);
    // With no second attempt here, the Opus error reaches the caller.
    TRY(decode_ogg_opus_into(path, out));
    return sink.take();
}

Result<DecodedAudio> decode_with_ffmpeg(const std::filesystem::path& path, std::chrono::seconds max_duration) {
    CollectingSink sink;
    AudioOutput out(sink, max_duration);
    TRY(decode_ffmpeg_into(path, out));
    return sink.take();
}

}  // namespace halvo
