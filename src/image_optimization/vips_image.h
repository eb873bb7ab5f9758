// The libvips calls of the optimiser behind owned handles, each failure turned into an error text
// of the form "{prefix}vips error: {kind} - {message}; vips_error={libvips's own text}".
//
// libvips must have been started (image_optimizer.h) before any of these is called. Any thread;
// libvips's error buffer is process-wide, so its text may carry another thread's message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

typedef struct _VipsImage VipsImage;

namespace halvo {

struct VipsImageUnref {
    void operator()(VipsImage* image) const;
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsImageUnref>;

// Reads and clears libvips's error buffer, trimmed.
std::string take_vips_error_text();

// "{prefix}vips error: {kind} - {message}; vips_error={buffer}", clearing the buffer.
Error vips_failure(std::string_view prefix, std::string_view kind, std::string_view message);

// Looks a libvips operation up by its nickname. Error: "libvips operation unavailable: {nickname}".
Result<void> find_vips_operation(std::string_view nickname);

int64_t vips_image_width(const VipsImage& image);
int64_t vips_image_height(const VipsImage& image);

// A black image of that size and band count. Error: "vips error: OperationError - Black (vips_black) failed".
Result<VipsImagePtr> vips_black_image(int width, int height, int bands);

// Decodes `bytes` (which must outlive the image: libvips reads from it lazily). A HEIC/HEIF MIME
// type goes through "heifload_buffer" (sequential, fail on nothing, through memory); any other type
// through the loader libvips picks from the content. Only the header is read here; pixels are
// decoded when first used. Errors: "loading HEIC image from padded memory buffer: vips error:
// OperationError - Heifload Buffer (vips_heifload_buffer) failed; vips_error=..." and "loading
// image from memory buffer: vips error: InitializationError - Could not initialise VipsImage from
// buffer; vips_error=...".
Result<VipsImagePtr> load_image_from_memory(std::string_view bytes, std::string_view mime_type);

// The image turned upright from its orientation tag. Error: "vips error: OperationError - Autorot
// (vips_autorot) failed".
Result<VipsImagePtr> vips_autorotate(VipsImage& image);
// The image scaled by `scale`. Error: "vips error: OperationError - Resize (vips_resize) failed".
Result<VipsImagePtr> vips_resize_image(VipsImage& image, double scale);
// The image computed into memory. Error: "materializing optimized image in memory: vips error:
// OperationError - Could not copy memory; vips_error=...".
Result<VipsImagePtr> vips_materialize(VipsImage& image);

// Save at a quality, without metadata. Errors: "derivative path is not valid UTF-8", "saving WebP
// derivative: vips error: OperationError - Webpsave (vips_webpsave) failed; vips_error=..." (and
// the JPEG one alike).
Result<void> save_webp_derivative(VipsImage& image, const std::string& path, int quality);
Result<void> save_jpeg_derivative(VipsImage& image, const std::string& path, int quality);

// Width and height from the file's header, through the loader libvips picks for its name. Errors:
// "vips error: InitializationError - Could not find operation" (no loader) or "... Could not
// initialise VipsImage from file", both with the context "reading image dimensions".
Result<std::pair<int64_t, int64_t>> read_vips_file_dimensions(const std::string& path);

}  // namespace halvo
