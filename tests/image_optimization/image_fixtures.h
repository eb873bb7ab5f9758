// Images made at test time by the real tools (vips, ImageMagick), and attachments of them in a
// temporary vault with their portable record written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attachment_store/portable_records.h"
#include "attachments/attachment_ref.h"
#include "core/result.h"

namespace halvo::testing {

// Runs a shell command line; fails the test when it exits non-zero.
void run_tool(const std::string& command);

enum class PngInterlace { None, Adam7 };

// Writes a PNG whose header declares width x height (8-bit grey unless told otherwise), with a
// tiny valid first row only: a pixel bomb as it arrives, without making one here.
void write_png_header_only(const std::filesystem::path& path, uint32_t width, uint32_t height,
                           PngInterlace interlace = PngInterlace::None, uint8_t bit_depth = 8, uint8_t colour_type = 0);

struct GifFrame {
    uint16_t left = 0;
    uint16_t top = 0;
    uint16_t width = 1;
    uint16_t height = 1;
    int disposal = 0;  // 3: restore the previous frame
};

// Writes a GIF field by field: a logical screen of `screen_width` x `screen_height` and the frames,
// each with the data of one pixel (whole for a 1 x 1 frame, cut short for a larger one), so that a
// canvas of any size costs a few bytes here.
void write_gif_by_hand(const std::filesystem::path& path, uint16_t screen_width, uint16_t screen_height,
                       const std::vector<GifFrame>& frames);

// A JPEG of width x height whose EXIF orientation tag is `orientation`, written through libvips.
void write_oriented_jpeg(const std::filesystem::path& path, int width, int height, int orientation);

// Copies `image` into "<vault>/assets/{name}" and writes its portable record (hash of the file,
// the given MIME type). Returns the record as written.
PortableAttachmentRecord add_image_attachment(const std::filesystem::path& vault, const std::filesystem::path& image,
                                              const std::string& name, const std::string& mime_type,
                                              const std::optional<std::string>& text = std::nullopt);

// How a run refers to the attachment of `record`: its file in `vault` under the record's name and type.
AttachmentRef attachment_ref_for(const std::filesystem::path& vault, const PortableAttachmentRecord& record);

// The store's record of `hash`, as read back.
PortableAttachmentRecord stored_record(const std::filesystem::path& vault, const std::string& hash);

// The candidate of the first attachment of a resolution (empty when none), failing the test when
// the resolution failed.
ResolvedProviderImageCandidate first_candidate(const Result<std::vector<AttachmentRef>>& resolved);

// The diagnostic log, opened once per test binary in a folder of its own; what it holds so far.
std::string dev_log_text();

}  // namespace halvo::testing
