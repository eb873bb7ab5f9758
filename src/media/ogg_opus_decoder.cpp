// Opus in Ogg (RFC 7845) on libogg's page and packet reader and libopus's float decoder.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <ogg/ogg.h>
#include <opus/opus.h>

#include "core/handles.h"
#include "media/audio_output.h"

namespace halvo {

namespace {

// The longest Opus frame: 120 ms at 48 kHz.
constexpr int k_max_frame_samples = 5760;
constexpr size_t k_read_size = 64 * 1024;

using File = std::unique_ptr<FILE, Freer<std::fclose>>;
using OpusDecoderPtr = std::unique_ptr<OpusDecoder, Freer<opus_decoder_destroy>>;

// Hands out the packets of the file's single logical stream in order.
class OggPacketReader {
public:
    explicit OggPacketReader(FILE* file) : m_file(file) { ogg_sync_init(&m_sync); }
    ~OggPacketReader() {
        if (m_stream_open) ogg_stream_clear(&m_stream);
        ogg_sync_clear(&m_sync);
    }
    OggPacketReader(const OggPacketReader&) = delete;
    OggPacketReader& operator=(const OggPacketReader&) = delete;

    // A packet, or none at the end of the stream (the packet stays valid until the next call).
    Result<const ogg_packet*> next() {
        for (;;) {
            if (m_stream_open) {
                int got = ogg_stream_packetout(&m_stream, &m_packet);
                if (got == 1) return &m_packet;
                if (got < 0) return Error("read error: a gap in the Ogg stream");
            }
            TRY(next_page());
            if (m_at_end) return static_cast<const ogg_packet*>(nullptr);
        }
    }

private:
    Result<void> next_page() {
        ogg_page page;
        for (;;) {
            int got = ogg_sync_pageout(&m_sync, &page);
            if (got == 1) break;
            // got < 0: bytes skipped while looking for a page; keep reading.
            char* buffer = ogg_sync_buffer(&m_sync, long(k_read_size));
            if (!buffer) return Error("read error: out of memory");
            size_t read = std::fread(buffer, 1, k_read_size, m_file);
            if (read == 0) {
                if (std::ferror(m_file)) return Error(std::string("read error: ") + std::strerror(errno));
                m_at_end = true;
                return {};
            }
            ogg_sync_wrote(&m_sync, long(read));
        }
        if (!m_stream_open) {
            ogg_stream_init(&m_stream, ogg_page_serialno(&page));
            m_stream_open = true;
        }
        // A page of another logical stream is refused by pagein and so skipped.
        ogg_stream_pagein(&m_stream, &page);
        return {};
    }

    FILE* m_file;
    ogg_sync_state m_sync{};
    ogg_stream_state m_stream{};
    ogg_packet m_packet{};
    bool m_stream_open = false;
    bool m_at_end = false;
};

// The granule position of the file's last page, read from its tail (a page is at most 65,307
// bytes), or 0; the stream is put back at its start. Only a hint for reserving room: a file may
// claim anything here.
uint64_t last_granule_position(FILE* file) {
    constexpr off_t k_tail = 65536 + 4096;
    uint64_t granule = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t size = ftello(file);
        const off_t start = size > k_tail ? size - k_tail : 0;
        std::vector<unsigned char> tail(size_t(size - start));
        if (size > 0 && fseeko(file, start, SEEK_SET) == 0 && std::fread(tail.data(), 1, tail.size(), file) == tail.size()) {
            for (size_t at = tail.size() >= 14 ? tail.size() - 13 : 0; at-- > 0;) {
                if (std::memcmp(&tail[at], "OggS", 4) != 0) continue;
                for (int i = 7; i >= 0; --i) granule = (granule << 8) | tail[at + 6 + size_t(i)];
                if (granule == ~uint64_t(0)) granule = 0;  // no packet ends on that page
                break;
            }
        }
    }
    std::rewind(file);
    return granule;
}

Result<int> read_identification_header(OggPacketReader& reader) {
    const ogg_packet* head = TRY(reader.next());
    if (!head) return Error("not an Opus stream: no packet");
    if (head->bytes < 8 || std::memcmp(head->packet, "OpusHead", 8) != 0)
        return Error("not an Opus stream: no OpusHead");
    if (head->bytes < 10) return Error("not an Opus stream: short OpusHead");
    int channels = head->packet[9];
    if (channels != 1 && channels != 2) return Error("unsupported Opus channel count " + std::to_string(channels));
    return channels;
}

}  // namespace

Result<void> decode_ogg_opus_into(const std::filesystem::path& path, AudioOutput& out) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return Error(std::string("cannot open file: ") + std::strerror(errno));
    const double announced_seconds = double(last_granule_position(file.get())) / 48000;
    OggPacketReader reader(file.get());
    const int channels = TRY(read_identification_header(reader));
    TRY(reader.next());  // the comment header, unread

    int error = OPUS_OK;
    OpusDecoderPtr decoder(opus_decoder_create(48000, channels, &error));
    if (error != OPUS_OK || !decoder) return Error(std::string("cannot create decoder: ") + opus_strerror(error));

    out.begin(AudioFormat{48000, uint16_t(channels), announced_seconds});
    std::vector<float> frame(size_t(k_max_frame_samples) * size_t(channels));
    for (;;) {
        const ogg_packet* packet = TRY(reader.next());
        if (!packet) break;
        int decoded = opus_decode_float(decoder.get(), packet->packet, opus_int32(packet->bytes), frame.data(),
                                        k_max_frame_samples, 0);
        if (decoded < 0) return Error(std::string("decode error: ") + opus_strerror(decoded));
        TRY(out.write(std::span<const float>(frame.data(), size_t(decoded) * size_t(channels))));
    }
    return {};
}

}  // namespace halvo
