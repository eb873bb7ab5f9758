// The general decoder on FFmpeg. The file is opened by us and handed to FFmpeg through our own
// I/O context, so a path is never read as one of FFmpeg's protocol URLs ("concat:", "http:").

#include "media/audio_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "core/handles.h"
#include "media/sample_buffer.h"

namespace halvo {

namespace {

constexpr int k_io_buffer_size = 64 * 1024;

using File = std::unique_ptr<FILE, Freer<std::fclose>>;

void free_format(AVFormatContext* ctx) { avformat_close_input(&ctx); }
void free_codec(AVCodecContext* ctx) { avcodec_free_context(&ctx); }
void free_packet(AVPacket* packet) { av_packet_free(&packet); }
void free_frame(AVFrame* frame) { av_frame_free(&frame); }
void free_swr(SwrContext* swr) { swr_free(&swr); }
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

void silence_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int read_packet(void* opaque, uint8_t* buffer, int size) {
    FILE* file = static_cast<FILE*>(opaque);
    size_t read = std::fread(buffer, 1, size_t(size), file);
    if (read > 0) return int(read);
    return std::ferror(file) ? AVERROR(EIO) : AVERROR_EOF;
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
    FILE* file = static_cast<FILE*>(opaque);
    if (whence == AVSEEK_SIZE) {
        off_t here = ftello(file);
        if (fseeko(file, 0, SEEK_END) != 0) return AVERROR(errno);
        off_t size = ftello(file);
        fseeko(file, here, SEEK_SET);
        return size;
    }
    if (fseeko(file, off_t(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
    return ftello(file);
}

// The decoder's output as interleaved floats, through FFmpeg's own converter.
class FloatConverter {
public:
    Result<void> append(const AVFrame& frame, std::vector<float>& out) {
        const int channels = frame.ch_layout.nb_channels;
        if (!m_swr || frame.format != m_format || frame.sample_rate != m_rate || channels != m_channels)
            TRY(configure(frame));
        // Converted into a small buffer that stays in cache and then appended, so the long
        // output is written once rather than zero-filled first.
        const size_t wanted = size_t(frame.nb_samples) * size_t(channels);
        if (m_frame.size() < wanted) m_frame.resize(wanted);
        uint8_t* target = reinterpret_cast<uint8_t*>(m_frame.data());
        int converted = swr_convert(m_swr.get(), &target, frame.nb_samples,
                                    const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
        if (converted < 0) return Error("decode error: " + av_error_text(converted));
        out.insert(out.end(), m_frame.begin(), m_frame.begin() + ptrdiff_t(converted) * channels);
        return {};
    }

private:
    Result<void> configure(const AVFrame& frame) {
        SwrContext* swr = nullptr;
        // FFmpeg 5.1 takes the layouts without const; it only reads them.
        auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
        int err = swr_alloc_set_opts2(&swr, layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, layout,
                                      AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr);
        m_swr.reset(swr);
        if (err >= 0) err = swr_init(m_swr.get());
        if (err < 0) return Error("decode error: " + av_error_text(err));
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

struct Decoding {
    CodecPtr codec;
    FloatConverter converter;
    FramePtr frame{av_frame_alloc()};
    DecodedAudio audio;
    int channels = 0;  // 0 while the container has not said
};

// Takes every frame the decoder has ready. AVERROR_EOF after the final drain is the normal end.
Result<void> receive_frames(Decoding& d) {
    for (;;) {
        int err = avcodec_receive_frame(d.codec.get(), d.frame.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
        if (err == AVERROR_INVALIDDATA) continue;
        if (err < 0) return Error("decode error: " + av_error_text(err));
        if (d.channels == 0) d.channels = d.frame->ch_layout.nb_channels;
        TRY(d.converter.append(*d.frame, d.audio.samples));
        av_frame_unref(d.frame.get());
    }
}

enum class Fed { Continue, Stop };

// Corrupt packets are skipped; an input/output error ends the stream like its end.
Result<Fed> feed_packet(Decoding& d, const AVPacket* packet) {
    int err = avcodec_send_packet(d.codec.get(), packet);
    if (err == AVERROR_INVALIDDATA) return Fed::Continue;
    if (err == AVERROR(EIO)) return Fed::Stop;
    if (err < 0 && err != AVERROR_EOF) return Error("decode error: " + av_error_text(err));
    TRY(receive_frames(d));
    return Fed::Continue;
}

Result<FormatPtr> open_container(FILE* file, const std::filesystem::path& path, IoPtr& io) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(k_io_buffer_size));
    if (!buffer) return Error("unsupported format: " + av_error_text(AVERROR(ENOMEM)));
    io.reset(avio_alloc_context(buffer, k_io_buffer_size, 0, file, read_packet, nullptr, seek_file));
    if (!io) {
        av_free(buffer);
        return Error("unsupported format: " + av_error_text(AVERROR(ENOMEM)));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return Error("unsupported format: " + av_error_text(AVERROR(ENOMEM)));
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only lends its extension to format detection; FFmpeg opens nothing itself.
    std::string hint = "input" + path.extension().string();
    int err = avformat_open_input(&raw, hint.c_str(), nullptr, nullptr);
    if (err < 0) return Error("unsupported format: " + av_error_text(err));  // raw is freed on failure
    FormatPtr format(raw);
    err = avformat_find_stream_info(format.get(), nullptr);
    if (err < 0) return Error("unsupported format: " + av_error_text(err));
    return format;
}

Result<CodecPtr> open_decoder(const AVCodecParameters& params) {
    const AVCodec* codec = avcodec_find_decoder(params.codec_id);
    if (!codec) return Error(std::string("cannot create decoder: no decoder for ") + avcodec_get_name(params.codec_id));
    CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) return Error("cannot create decoder: " + av_error_text(AVERROR(ENOMEM)));
    int err = avcodec_parameters_to_context(context.get(), &params);
    if (err >= 0) err = avcodec_open2(context.get(), codec, nullptr);
    if (err < 0) return Error("cannot create decoder: " + av_error_text(err));
    return context;
}

// Room for the samples the container says it holds (plus a little, as a compressed stream's
// length is an estimate), so a long recording is not copied each time the buffer doubles. Only a
// hint: it is capped, and a refused reservation leaves the buffer to grow as it goes.
void reserve_for_duration(std::vector<float>& samples, const AVFormatContext& format, const AVStream& stream) {
    constexpr double k_max_reserved = double(size_t(1) << 28);  // 1 GiB of floats
    double seconds = 0;
    if (stream.duration > 0 && stream.time_base.den > 0) seconds = double(stream.duration) * av_q2d(stream.time_base);
    else if (format.duration > 0) seconds = double(format.duration) / AV_TIME_BASE;
    const double channels = std::max(1, stream.codecpar->ch_layout.nb_channels);
    const double wanted = (seconds * 1.01 + 1) * double(stream.codecpar->sample_rate) * channels;
    if (seconds <= 0 || !(wanted < k_max_reserved)) return;
    try {
        reserve_samples(samples, size_t(wanted));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

Result<DecodedAudio> decode_with_ffmpeg(const std::filesystem::path& path) {
    silence_ffmpeg_log();
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return Error(std::string("cannot open file: ") + std::strerror(errno));
    IoPtr io;
    // Declared after `io`, so the container goes first and never reads through a freed context.
    FormatPtr format = TRY(open_container(file.get(), path, io));

    int track = -1;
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

    Decoding d;
    d.channels = params.ch_layout.nb_channels;
    reserve_for_duration(d.audio.samples, *format, *format->streams[track]);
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
            auto result = feed_packet(d, packet.get());
            av_packet_unref(packet.get());
            fed = TRY(std::move(result));
        } else {
            av_packet_unref(packet.get());
        }
        if (fed == Fed::Stop) break;
    }
    TRY(feed_packet(d, nullptr));  // drain what the decoder still holds

    d.audio.sample_rate = uint32_t(params.sample_rate);
    d.audio.channels = uint16_t(d.channels > 0 ? d.channels : 1);
    return std::move(d.audio);
}

Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    if (extension == ".ogg" || extension == ".oga") {
        auto opus = decode_ogg_opus_file(path);
        if (opus.ok()) return opus;
    }
    return decode_with_ffmpeg(path);
}

}  // namespace halvo
