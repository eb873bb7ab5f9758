// The memory a loader takes at once for an image it cannot decode strip by strip, judged from the
// file's own header (and a GIF's frame descriptors) before any pixel is decoded.
//
// Most of what libvips 8.14 reads streams: baseline JPEG, non-interlaced PNG and lossy WebP (shrunk
// while decoded; its alpha plane is held whole, but at one byte a pixel it stays below the limit
// under the pixel cap) never hold the original. These do, whatever the shrink:
// - an interlaced PNG: its passes fill the whole image in memory, at the loader's output format;
// - a progressive JPEG, or one whose first scan leaves components out: libjpeg keeps every DCT
//   coefficient of the image, 2 bytes a sample at each component's own sampling;
// - a GIF: its decoder draws each frame onto a 4-byte-a-pixel canvas of the whole screen, and keeps a
//   second one while a frame is to be "restored to previous";
// - HEIC/HEIF: libheif decodes the whole picture, the codec's planes and the converted image;
// - a lossless WebP (VP8L, alone or in an extended file): its decoder holds every pixel at 4 bytes;
// - an animated WebP: judged at its whole canvas, 4 bytes a pixel, which bounds any frame, lossless
//   ones included.
//
// Pure: no libvips call, no allocation that grows with the image. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "image_optimization/vips_image.h"

namespace halvo {

// Largest image a loader may hold whole. Besides it an import holds the original's bytes (at most
// 256 MiB, about twice over), the shrink pipeline and the application: at this limit the heaviest
// measured (a 241 MB interlaced PNG decoding to 392 MB) peaked at 761 MB, under 1 GB. It still takes
// an 8000x6000 interlaced 16-bit RGBA PNG (384 MB), a 48 MP 8-bit HEIC (288 MB), a 48 MP
// progressive JPEG (144 MB at 4:2:0) and a GIF of 10000x10000 (400 MB).
inline constexpr uint64_t k_whole_decode_byte_limit = 384ull * 1024 * 1024;

// Most blocks walked to find a GIF's frames. Real encoders write 255-byte data blocks, so even a
// 256 MiB GIF of a few bytes a frame (13 M frames in 195 MB) has fewer than 64 M; a file cut into
// more is built to be slow to walk and is refused rather than walked to its end.
inline constexpr uint64_t k_gif_scan_block_limit = 64ull * 1024 * 1024;

// The image as its loader's header describes its decoded pixels.
struct DecodedShape {
    int64_t width = 0;
    int64_t height = 0;
    int bands = 0;
    int sample_bytes = 0;  // bytes of one band of one pixel
};

struct WholeDecode {
    std::string what;  // "interlaced PNG", "progressive JPEG", "GIF canvas with its restore-previous copy", ...
    int64_t width = 0;   // of what is held: a GIF's canvas may be larger than its header says
    int64_t height = 0;
    uint64_t bytes = 0;
};

// What the loader of `format` holds whole for `bytes`, or none when it decodes strip by strip.
// `shape` is the header libvips read from the same bytes. Errors, the file then being refused:
// "GIF frames were not all found within the GIF scan limit of {n} blocks", "JPEG header ends
// before its first scan", "WebP header ends before its image chunk" (cut short, or a chunk runs
// past the end) and "WebP image chunk is not a VP8L bitstream" (no lossless signature).
Result<std::optional<WholeDecode>> whole_decode_of(std::string_view bytes, AllowedImageFormat format,
                                                   const DecodedShape& shape,
                                                   uint64_t gif_block_limit = k_gif_scan_block_limit);

}  // namespace halvo
