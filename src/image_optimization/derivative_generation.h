// One original image turned into its provider-safe derivative of the profile "universal-v1": at
// most 1800 pixels on the longer side, turned upright, without metadata, WebP or else JPEG, and at
// most 1048576 bytes, quality shrunk first and size second, within a time budget. Only content in
// an allowed raster format (vips_image.h) is decoded, whatever the file's name or type says. Also
// the header-only size reader.
//
// Pure towards the attachment record: reads the original, writes only
// "<vault>/_halvo/attachments/derivatives/{fileHash}/universal-v1.{webp|jpg}". Any thread, but the
// callers run one generation at a time (image_optimizer.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "attachment_store/portable_records.h"
#include "core/result.h"
#include "image_optimization/whole_decode.h"

typedef struct _VipsImage VipsImage;

namespace halvo {

class VipsDeadline;

inline constexpr std::string_view k_universal_profile = "universal-v1";
inline constexpr uint64_t k_derivative_byte_limit = 1048576;
// An import waits for its image's derivative. The slowest real photos measured (a 48 MP HEIC, a
// 250 MP PNG) took 3 to 11 s on a loaded 8-core machine; a minute keeps them made on a slower one
// and still ends the wait on content built to be slow to decode or encode.
inline constexpr std::chrono::milliseconds k_derivative_time_budget{60'000};

struct GeneratedImageDerivative {
    std::string relative_path;  // "_halvo/attachments/derivatives/{hash}/universal-v1.{ext}"
    std::string mime_type;      // "image/webp" or "image/jpeg"
    std::string hash;           // SHA-256 of the file
    uint64_t bytes = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t original_width = 0;  // from the original's header, before rotation
    int64_t original_height = 0;
    int64_t original_bytes = 0;  // 0 when the file system cannot tell
};

// What a generation may take on. The pixel and size caps keep a small file that declares a huge
// image (or a huge file) from being decoded at all; the whole-decode limit does the same for an
// image its loader cannot decode strip by strip (whole_decode.h), whose decode the time budget
// cannot interrupt either. libheif keeps its own limits too.
struct DerivativeLimits {
    uint64_t max_bytes = k_derivative_byte_limit;     // largest derivative
    uint64_t max_pixels = 250'000'000;                // largest original, width x height
    size_t max_original_bytes = 256u * 1024 * 1024;   // largest original file
    std::chrono::milliseconds time_budget = k_derivative_time_budget;  // the whole generation
    uint64_t max_whole_decode_bytes = k_whole_decode_byte_limit;  // largest image a loader holds whole
    uint64_t max_gif_scan_blocks = k_gif_scan_block_limit;        // longest walk to a GIF's frames
};

// The original is decoded once, sequentially and shrunk while it is read, into an image of at most
// 1800 pixels a side kept in memory; the smaller sides of later passes are made from that.
//
// Errors, each the first of a full context chain: "image optimizer unavailable: {reason}"; "reading original image bytes from {path}";
// "reading original image header from memory: loading image from memory buffer: content is not a
// JPEG, PNG, GIF, WebP or HEIC/HEIF image" (a PDF or SVG named ".png", say); "image of {w}x{h}
// pixels is over the limit of {n} pixels"; "{w}x{h} {interlaced PNG, GIF canvas, ...} needs {n}
// bytes decoded whole, over the whole-image decode limit of {limit} bytes"; the whole-decode
// judgement's own (whole_decode.h), under "judging the image's decoded size"; "reading original
// image header from memory";
// "loading image for optimization"; "image has invalid dimensions after load: {w}x{h}";
// "resizing image"; "materializing optimized image in memory: ..."; "image derivative took longer
// than the 60-second limit" (the computation under way is abandoned); and when no pass fits:
// "unable to generate provider-safe derivative under 1048576 bytes; last_errors=" with the 4
// newest attempt errors, newest first, joined by " | ". A derivative of the other format left from
// an earlier run stays on disk.
Result<GeneratedImageDerivative> generate_image_derivative(const std::filesystem::path& vault,
                                                           const PortableAttachmentRecord& record,
                                                           const std::filesystem::path& original_path,
                                                           const DerivativeLimits& limits = {});

using DerivativeSaver = Result<void> (*)(VipsImage& image, const std::string& path, int quality);

// One format at one maximum side: the quality ladder 78, 72, ... 12 until the file fits, then the
// temporary sibling "{name}.tmp.{ext}" renamed onto the final file. Errors: "derivative path has
// no parent", "creating {folder}", "derivative path has no file name", the saver's, "reading
// {tmp}", "moving {tmp} to {final}", and "{mime} derivative remained over {limit} bytes at
// max_dimension={side}". With a deadline that has passed, no further quality is tried: "out of
// time before saving at quality {q}".
Result<GeneratedImageDerivative> encode_derivative_within_limit(const std::filesystem::path& vault,
                                                                std::string_view file_hash, VipsImage& image,
                                                                std::string_view extension, std::string_view mime_type,
                                                                int64_t max_side, int64_t original_width,
                                                                int64_t original_height, int64_t original_bytes,
                                                                DerivativeSaver saver,
                                                                uint64_t byte_limit = k_derivative_byte_limit,
                                                                const VipsDeadline* deadline = nullptr);

// Width and height from the file's header, read only when its content is in an allowed raster
// format. Errors: "image optimizer unavailable: {reason or unknown}" (no file is opened then),
// "reading image dimensions" over libvips's.
Result<std::pair<int64_t, int64_t>> read_image_dimensions(const std::filesystem::path& path);

// SHA-256 of a regular file (a link at the last component is refused), 64 lowercase hex digits.
// Errors: "opening {path}", "reading {path}".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace halvo
