#include "image_optimization/whole_decode.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace halvo {

namespace {

// Saturates, so that a declared size past any memory stays over every limit.
uint64_t times(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

uint64_t positive(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

uint8_t byte_at(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

uint32_t u16_le(std::string_view bytes, size_t at) { return byte_at(bytes, at) | (byte_at(bytes, at + 1) << 8); }

uint32_t u16_be(std::string_view bytes, size_t at) { return (byte_at(bytes, at) << 8) | byte_at(bytes, at + 1); }

uint64_t decoded_bytes(const DecodedShape& shape) {
    return times(times(times(positive(shape.width), positive(shape.height)), positive(shape.bands)),
                 positive(shape.sample_bytes));
}

// PNG: the interlace method is the last byte of IHDR, which must come first.
std::optional<WholeDecode> png_whole_decode(std::string_view bytes, const DecodedShape& shape) {
    constexpr size_t k_interlace_at = 8 + 8 + 12;
    if (bytes.size() <= k_interlace_at || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    if (byte_at(bytes, k_interlace_at) == 0) return std::nullopt;
    return WholeDecode{"interlaced PNG", shape.width, shape.height, decoded_bytes(shape)};
}

// JPEG: libjpeg keeps the whole coefficient array when the file has more than one scan, which it
// decides from the frame header and the first scan header.
struct JpegComponent {
    uint32_t h_sampling = 1;
    uint32_t v_sampling = 1;
};

struct JpegFrame {
    bool progressive = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<JpegComponent> components;
};

bool is_start_of_frame(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool is_progressive_frame(uint8_t marker) { return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE; }

std::optional<JpegFrame> read_jpeg_frame(std::string_view segment, uint8_t marker) {
    if (segment.size() < 6) return std::nullopt;
    JpegFrame frame;
    frame.progressive = is_progressive_frame(marker);
    frame.height = u16_be(segment, 1);
    frame.width = u16_be(segment, 3);
    const size_t count = byte_at(segment, 5);
    if (segment.size() < 6 + 3 * count) return std::nullopt;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t sampling = byte_at(segment, 6 + 3 * i + 1);
        frame.components.push_back({std::max(1u, sampling >> 4), std::max(1u, sampling & 0x0Fu)});
    }
    return frame;
}

// As libjpeg sizes it: each component's blocks, rounded up to whole sampling units, 64 two-byte
// coefficients a block.
uint64_t jpeg_coefficient_bytes(const JpegFrame& frame) {
    uint32_t h_max = 1, v_max = 1;
    for (const auto& c : frame.components) {
        h_max = std::max(h_max, c.h_sampling);
        v_max = std::max(v_max, c.v_sampling);
    }
    const auto blocks = [](uint64_t side, uint32_t sampling, uint32_t max) {
        const uint64_t in_blocks = (side * sampling + 8ull * max - 1) / (8ull * max);
        return (in_blocks + sampling - 1) / sampling * sampling;
    };
    uint64_t total = 0;
    for (const auto& c : frame.components)
        total += times(blocks(frame.width, c.h_sampling, h_max), blocks(frame.height, c.v_sampling, v_max)) * 128;
    return total;
}

Result<std::optional<WholeDecode>> jpeg_whole_decode(std::string_view bytes) {
    const Error cut("JPEG header ends before its first scan");
    std::optional<JpegFrame> frame;
    size_t at = 2;  // past SOI
    for (;;) {
        // Bytes between segments and fill bytes before a marker are skipped, as libjpeg does.
        while (at < bytes.size() && byte_at(bytes, at) != 0xFF) ++at;
        while (at < bytes.size() && byte_at(bytes, at) == 0xFF) ++at;
        if (at >= bytes.size()) return cut;
        const uint8_t marker = byte_at(bytes, at++);
        if (marker == 0xD9) return cut;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (at + 2 > bytes.size()) return cut;
        const size_t length = u16_be(bytes, at);
        if (length < 2 || at + length > bytes.size()) return cut;
        const std::string_view segment = bytes.substr(at + 2, length - 2);
        at += length;
        if (is_start_of_frame(marker)) {
            frame = read_jpeg_frame(segment, marker);
            if (!frame) return cut;
        } else if (marker == 0xDA) {
            if (!frame || segment.empty()) return cut;
            const bool one_pass = !frame->progressive && byte_at(segment, 0) >= frame->components.size();
            if (one_pass) return std::optional<WholeDecode>();
            return std::optional<WholeDecode>(WholeDecode{frame->progressive ? "progressive JPEG" : "multi-scan JPEG",
                                                          frame->width, frame->height, jpeg_coefficient_bytes(*frame)});
        }
    }
}

// GIF: the canvas is the logical screen, grown by any frame that reaches past it; a disposal of 3
// ("restore previous", and 4, which decoders read as 3) makes the decoder keep a copy.
struct GifScan {
    uint64_t width = 0;
    uint64_t height = 0;
    bool restores_previous = false;
};

Result<GifScan> scan_gif(std::string_view bytes, uint64_t block_limit) {
    GifScan scan;
    if (bytes.size() < 13) return scan;
    scan.width = u16_le(bytes, 6);
    scan.height = u16_le(bytes, 8);
    const auto colour_table = [](uint8_t flags) -> size_t { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; };
    size_t at = 13 + colour_table(byte_at(bytes, 10));
    uint64_t blocks = 0;
    const auto over = [&] {
        return Error(fmt::format("GIF frames were not all found within the GIF scan limit of {} blocks", block_limit));
    };
    // Data blocks up to and past their empty terminator; false once the limit is reached.
    const auto skip_data_blocks = [&]() -> bool {
        while (at < bytes.size()) {
            if (++blocks > block_limit) return false;
            const uint8_t length = byte_at(bytes, at);
            at += 1 + length;
            if (length == 0) break;
        }
        return true;
    };
    // A cut file ends the scan: the decoder keeps only the frames it found too.
    while (at < bytes.size()) {
        if (++blocks > block_limit) return over();
        const uint8_t introducer = byte_at(bytes, at);
        if (introducer == 0x21) {
            if (at + 4 > bytes.size()) break;
            if (byte_at(bytes, at + 1) == 0xF9) {
                const uint8_t disposal = (byte_at(bytes, at + 3) >> 2) & 7;
                if (disposal == 3 || disposal == 4) scan.restores_previous = true;
            }
            at += 2;
        } else if (introducer == 0x2C) {
            if (at + 10 > bytes.size()) break;
            scan.width = std::max<uint64_t>(scan.width, u16_le(bytes, at + 1) + u16_le(bytes, at + 5));
            scan.height = std::max<uint64_t>(scan.height, u16_le(bytes, at + 3) + u16_le(bytes, at + 7));
            at += 10 + colour_table(byte_at(bytes, at + 9)) + 1;  // and the LZW code size
        } else {
            break;  // the trailer, or data no decoder reads past
        }
        if (!skip_data_blocks()) return over();
    }
    return scan;
}

Result<std::optional<WholeDecode>> gif_whole_decode(std::string_view bytes, const DecodedShape& shape,
                                                    uint64_t block_limit) {
    const GifScan scan = TRY(scan_gif(bytes, block_limit));
    const uint64_t width = std::max(scan.width, positive(shape.width));
    const uint64_t height = std::max(scan.height, positive(shape.height));
    const uint64_t copies = scan.restores_previous ? 2 : 1;
    return std::optional<WholeDecode>(
        WholeDecode{scan.restores_previous ? "GIF canvas with its restore-previous copy" : "GIF canvas",
                    static_cast<int64_t>(width), static_cast<int64_t>(height), times(times(width, height), 4 * copies)});
}

// The codec's planes and the converted picture, each at most the decoded size.
std::optional<WholeDecode> heif_whole_decode(const DecodedShape& shape) {
    return WholeDecode{"HEIC/HEIF image", shape.width, shape.height, times(decoded_bytes(shape), 2)};
}

// WebP: a RIFF file of chunks. An extended file starts with "VP8X", which gives the canvas and
// says whether it is animated; libwebp takes the first "VP8 " (lossy) or "VP8L" (lossless) chunk
// after any others as the image.
constexpr size_t k_webp_first_chunk = 12;  // past "RIFF", the file's size and "WEBP"
constexpr uint8_t k_webp_animation_flag = 0x02;

uint32_t u24_le(std::string_view bytes, size_t at) { return u16_le(bytes, at) | (byte_at(bytes, at + 2) << 16); }

uint32_t u32_le(std::string_view bytes, size_t at) { return u16_le(bytes, at) | (u16_le(bytes, at + 2) << 16); }

WholeDecode webp_canvas(std::string_view what, uint64_t width, uint64_t height, const DecodedShape& shape) {
    width = std::max(width, positive(shape.width));
    height = std::max(height, positive(shape.height));
    return WholeDecode{std::string(what), static_cast<int64_t>(width), static_cast<int64_t>(height),
                       times(times(width, height), 4)};
}

Result<std::optional<WholeDecode>> webp_whole_decode(std::string_view bytes, const DecodedShape& shape) {
    const Error cut("WebP header ends before its image chunk");
    uint64_t canvas_width = 0, canvas_height = 0;
    for (size_t at = k_webp_first_chunk;;) {
        if (bytes.size() < 8 || at > bytes.size() - 8) return cut;
        const std::string_view fourcc = bytes.substr(at, 4);
        const uint64_t size = u32_le(bytes, at + 4);
        const std::string_view payload = bytes.substr(at + 8, size);
        if (fourcc == "VP8X" && at == k_webp_first_chunk) {
            if (payload.size() < 10) return cut;
            canvas_width = u24_le(payload, 4) + 1ull;
            canvas_height = u24_le(payload, 7) + 1ull;
            if (byte_at(payload, 0) & k_webp_animation_flag)
                return std::optional<WholeDecode>(webp_canvas("animated WebP canvas", canvas_width, canvas_height, shape));
        } else if (fourcc == "ANIM" || fourcc == "ANMF") {
            // Frames without the flag: read as an animation all the same.
            return std::optional<WholeDecode>(webp_canvas("animated WebP canvas", canvas_width, canvas_height, shape));
        } else if (fourcc == "VP8 ") {
            return std::optional<WholeDecode>();
        } else if (fourcc == "VP8L") {
            // A signature byte, then 14 bits of width - 1 and 14 of height - 1.
            if (payload.size() < 5) return cut;
            if (byte_at(payload, 0) != 0x2f) return Error("WebP image chunk is not a VP8L bitstream");
            const uint32_t bits = u32_le(payload, 1);
            return std::optional<WholeDecode>(
                webp_canvas("lossless WebP", (bits & 0x3fff) + 1ull, ((bits >> 14) & 0x3fff) + 1ull, shape));
        }
        at += 8 + size + (size & 1);  // chunks are padded to an even size
    }
}

}  // namespace

Result<std::optional<WholeDecode>> whole_decode_of(std::string_view bytes, AllowedImageFormat format,
                                                   const DecodedShape& shape, uint64_t gif_block_limit) {
    switch (format) {
    case AllowedImageFormat::Png:
        return png_whole_decode(bytes, shape);
    case AllowedImageFormat::Jpeg:
        return jpeg_whole_decode(bytes);
    case AllowedImageFormat::Gif:
        return gif_whole_decode(bytes, shape, gif_block_limit);
    case AllowedImageFormat::Heif:
        return heif_whole_decode(shape);
    case AllowedImageFormat::Webp:
        return webp_whole_decode(bytes, shape);
    }
    return std::optional<WholeDecode>();
}

}  // namespace halvo
