// The libvips calls of the optimiser behind owned handles, each failure turned into an error text
// of the form "{prefix}vips error: {kind} - {message}; vips_error={libvips's own text}".
//
// libvips must have been started (image_optimizer.h) before any of these is called. Any thread;
// libvips's error buffer is process-wide, so its text may carry another thread's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

typedef struct _VipsImage VipsImage;

namespace halvo {

struct VipsImageUnref {
    void operator()(VipsImage* image) const;
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsImageUnref>;

// One more owner of `image`.
VipsImagePtr vips_image_share(VipsImage& image);

// Reads and clears libvips's error buffer, trimmed.
std::string take_vips_error_text();

// "{prefix}vips error: {kind} - {message}; vips_error={buffer}", clearing the buffer.
Error vips_failure(std::string_view prefix, std::string_view kind, std::string_view message);

// Looks a libvips operation up by its nickname. Error: "libvips operation unavailable: {nickname}".
Result<void> find_vips_operation(std::string_view nickname);

int64_t vips_image_width(const VipsImage& image);
int64_t vips_image_height(const VipsImage& image);
int vips_image_bands(const VipsImage& image);
// Bytes of one band of one pixel in the image's format (1 for 8-bit, 2 for 16-bit, ...).
int vips_image_sample_bytes(const VipsImage& image);

// A black image of that size and band count. Error: "vips error: OperationError - Black (vips_black) failed".
Result<VipsImagePtr> vips_black_image(int width, int height, int bands);

// The raster formats an imported image may be decoded as. Every other libvips loader (PDF, SVG,
// TIFF, ImageMagick, ...) is kept away from imported bytes: a file's name says nothing of its
// content, and those loaders render documents and scripts in this process.
enum class AllowedImageFormat { Jpeg, Png, Gif, Webp, Heif };

// The formats named for errors.
inline constexpr std::string_view k_allowed_image_formats = "JPEG, PNG, GIF, WebP or HEIC/HEIF";

// Blocks every libvips loader but those of the allowed formats, in the whole process, so that no
// path through libvips (the thumbnail operation picks its loader from the bytes) reaches another.
// Called once, right after libvips started.
void restrict_vips_loaders();

// The allowed format the content is in, by the allowed loaders' own checks of its first bytes (a
// JPEG named ".png" is a JPEG); none for any other content.
std::optional<AllowedImageFormat> allowed_image_format_of(std::string_view bytes);

// The header of `bytes` (which must outlive the image) through the loader of `format` alone,
// sequential; pixels are decoded when first used. HEIC/HEIF is read failing on nothing, through
// memory. Errors: "loading HEIC image from padded memory buffer: vips error: OperationError -
// Heifload Buffer (vips_heifload_buffer) failed; vips_error=..." and "loading image from memory
// buffer: vips error: InitializationError - Could not initialise VipsImage from buffer;
// vips_error=...".
Result<VipsImagePtr> load_image_from_memory(std::string_view bytes, AllowedImageFormat format);

// `bytes` fitted into a `side` x `side` box (never enlarged) and turned upright from its
// orientation tag, decoded sequentially with the loader's shrink-on-load. Some loaders still hold
// the original whole (interlaced PNG, progressive JPEG, GIF canvases, HEIC/HEIF, lossless and
// animated WebP: whole_decode.h), so the caller judges those from the header first. Lazy: nothing
// is decoded until the result is computed. Error: "vips error: OperationError - Thumbnail Buffer
// (vips_thumbnail_buffer) failed; vips_error=...", the buffer text being "{loader} decoded an
// image checked as {format}" when another loader ran.
Result<VipsImagePtr> vips_thumbnail_from_memory(std::string_view bytes, AllowedImageFormat format, int side);

// The image scaled by `scale`. Error: "vips error: OperationError - Resize (vips_resize) failed".
Result<VipsImagePtr> vips_resize_image(VipsImage& image, double scale);

// A moment after which libvips computations watched through it are abandoned.
class VipsDeadline {
public:
    explicit VipsDeadline(std::chrono::steady_clock::time_point at) : m_at(at) {}
    bool passed() const { return std::chrono::steady_clock::now() >= m_at; }

private:
    std::chrono::steady_clock::time_point m_at;
};

// While alive, a computation of `image` or of any image made from it stops once `deadline` has
// passed: libvips reports progress on it per block of pixels, and the watch then marks it killed,
// which fails the computation. Both must outlive the watch.
class VipsDeadlineWatch {
public:
    VipsDeadlineWatch(VipsImage& image, const VipsDeadline& deadline);
    ~VipsDeadlineWatch();
    VipsDeadlineWatch(const VipsDeadlineWatch&) = delete;
    VipsDeadlineWatch& operator=(const VipsDeadlineWatch&) = delete;

private:
    VipsImage& m_image;
    unsigned long m_handler = 0;
};

// The image computed into memory; meant for images already brought to their final size. Error:
// "materializing optimized image in memory: vips error: OperationError - Could not copy memory;
// vips_error=...".
Result<VipsImagePtr> vips_materialize(VipsImage& image);

// Save at a quality, without metadata. Errors: "derivative path is not valid UTF-8", "saving WebP
// derivative: vips error: OperationError - Webpsave (vips_webpsave) failed; vips_error=..." (and
// the JPEG one alike).
Result<void> save_webp_derivative(VipsImage& image, const std::string& path, int quality);
Result<void> save_jpeg_derivative(VipsImage& image, const std::string& path, int quality);

// Width and height from the file's header, through the loader of the allowed format its content
// is in. Errors: "vips error: InitializationError - Could not find operation" (no allowed format)
// or "... Could not initialise VipsImage from file", both with the context "reading image
// dimensions".
Result<std::pair<int64_t, int64_t>> read_vips_file_dimensions(const std::string& path);

}  // namespace halvo
