/*
 * Wraps libvips's C calls so that a returned image is owned by a handle and a failure comes back
 * as an Error. One table of raster loaders drives the process-wide block list, the content check,
 * the in-memory loads and the reading of file dimensions. Bytes are first matched to a format,
 * then loaded or thumbnailed as that format; the resulting images are mostly lazy, so pixel work
 * happens when they are materialised or saved. A deadline watch can abandon that work while it
 * runs.
 */
#include "image_optimization/vips_image.h"

#include <vips/vips.h>

#include <fmt/format.h>

#include "core/text_trim.h"
#include "core/utf8.h"

namespace halvo {

void VipsImageUnref::operator()(VipsImage* image) const {
    // Gives up one reference only: libvips keeps the image alive while another handle or an image
    // built from it still holds one.
    if (image) g_object_unref(image);
}

// The added reference is the one the new handle gives back, so both owners can be destroyed in
// either order.
VipsImagePtr vips_image_share(VipsImage& image) { return VipsImagePtr(VIPS_IMAGE(g_object_ref(&image))); }

std::string take_vips_error_text() {
    const char* buffer = vips_error_buffer();
    // The text has to be copied out before the clear below, which empties libvips's buffer.
    std::string text(trim_white_space(buffer ? std::string_view(buffer) : std::string_view()));
    vips_error_clear();
    return text;
}

// Call it straight after the failing libvips call: another call in between may add to the buffer
// or clear it, and the reported text would no longer belong to this failure.
Error vips_failure(std::string_view prefix, std::string_view kind, std::string_view message) {
    std::string buffer = take_vips_error_text();
    return Error(fmt::format("{}vips error: {} - {}; vips_error={}", prefix, kind, message, buffer));
}

namespace {

// The short failures carry no buffer text; the buffer is still emptied so that the next
// failure's text is its own.
Error plain_operation_failure(std::string_view message) {
    take_vips_error_text();
    return Error(fmt::format("vips error: OperationError - {}", message));
}

}  // namespace

Result<void> find_vips_operation(std::string_view nickname) {
    // The lookup takes a C string, which ends at the first nul: "jpegload" followed by a nul and
    // more text would otherwise be found as plain "jpegload".
    if (nickname.find('\0') != std::string_view::npos)
        return Error("nul byte in operation name").context("building libvips operation nickname");
    const std::string name(nickname);
    if (vips_type_find("VipsOperation", name.c_str()) == 0)
        return Error("libvips operation unavailable: " + name);
    return {};
}

int64_t vips_image_width(const VipsImage& image) { return vips_image_get_width(&image); }
int64_t vips_image_height(const VipsImage& image) { return vips_image_get_height(&image); }
int vips_image_bands(const VipsImage& image) { return vips_image_get_bands(&image); }
int vips_image_sample_bytes(const VipsImage& image) {
    return static_cast<int>(vips_format_sizeof(vips_image_get_format(&image)));
}

Result<VipsImagePtr> vips_black_image(int width, int height, int bands) {
    VipsImage* out = nullptr;
    // Options are name and value pairs closed by a null pointer; without it libvips would read
    // past the arguments.
    if (vips_black(&out, width, height, "bands", bands, nullptr) != 0 || !out)
        return plain_operation_failure("Black (vips_black) failed");
    return VipsImagePtr(out);
}

namespace {

using BufferLoad = int (*)(void* buffer, size_t length, VipsImage** out, ...);
using FileLoad = int (*)(const char* filename, VipsImage** out, ...);

// One row ties a format to its loader names, used for checks and blocking, and to the matching
// load functions. A row's names and functions must stay in step, as a format is checked by name
// but loaded through the function.
struct RasterLoader {
    AllowedImageFormat format;
    std::string_view name;
    const char* buffer_loader;  // libvips nickname, as its "vips-loader" field names it
    const char* file_loader;
    BufferLoad load_buffer;
    FileLoad load_file;
};

// In the order their content is checked; each loader's own check looks at the first bytes only.
constexpr RasterLoader k_raster_loaders[] = {
    {AllowedImageFormat::Jpeg, "JPEG", "jpegload_buffer", "jpegload", &vips_jpegload_buffer, &vips_jpegload},
    {AllowedImageFormat::Png, "PNG", "pngload_buffer", "pngload", &vips_pngload_buffer, &vips_pngload},
    {AllowedImageFormat::Gif, "GIF", "gifload_buffer", "gifload", &vips_gifload_buffer, &vips_gifload},
    {AllowedImageFormat::Webp, "WebP", "webpload_buffer", "webpload", &vips_webpload_buffer, &vips_webpload},
    {AllowedImageFormat::Heif, "HEIC/HEIF", "heifload_buffer", "heifload", &vips_heifload_buffer, &vips_heifload},
};

const RasterLoader& raster_loader(AllowedImageFormat format) {
    for (const auto& loader : k_raster_loaders)
        if (loader.format == format) return loader;
    // Every enum value has a row, so only a value outside the enum gets here.
    return k_raster_loaders[0];
}

}  // namespace

void restrict_vips_loaders() {
    vips_block_untrusted_set(TRUE);
    // A block covers the class and all classes below it, so this broad one has to come before the
    // exceptions in the loop; set afterwards, it would block the allowed formats again.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    // The file, buffer and source loaders of a format share one base class: unblocking it lets all
    // three run.
    for (const auto& loader : k_raster_loaders) {
        const GType type = vips_type_find("VipsOperation", loader.buffer_loader);
        if (type == 0) continue;  // not built into this libvips: the format stays blocked
        // For "jpegload_buffer" the parent is VipsForeignLoadJpeg, which also covers the file and
        // source loaders.
        vips_operation_block_set(g_type_name(g_type_parent(type)), FALSE);
    }
}

std::optional<AllowedImageFormat> allowed_image_format_of(std::string_view bytes) {
    for (const auto& loader : k_raster_loaders)
        if (vips_foreign_is_a_buffer(loader.buffer_loader, bytes.data(), bytes.size())) return loader.format;
    take_vips_error_text();
    return std::nullopt;
}

Result<VipsImagePtr> load_image_from_memory(std::string_view bytes, AllowedImageFormat format) {
    const auto& loader = raster_loader(format);
    // The cast only satisfies the C signature; the loader reads these bytes and does not write
    // them.
    void* data = const_cast<char*>(bytes.data());
    VipsImage* out = nullptr;
    if (format == AllowedImageFormat::Heif) {
        if (loader.load_buffer(data, bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_NONE,
                               "memory", TRUE, nullptr) != 0 ||
            !out)
            return vips_failure("loading HEIC image from padded memory buffer: ", "OperationError",
                                "Heifload Buffer (vips_heifload_buffer) failed");
        return VipsImagePtr(out);
    }
    if (loader.load_buffer(data, bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0 || !out)
        return vips_failure("loading image from memory buffer: ", "InitializationError",
                            "Could not initialise VipsImage from buffer");
    return VipsImagePtr(out);
}

Result<VipsImagePtr> vips_thumbnail_from_memory(std::string_view bytes, AllowedImageFormat format, int side) {
    const auto& loader = raster_loader(format);
    // The option string is handed to the loader the thumbnail picks, giving HEIC/HEIF the same
    // "memory" setting as load_image_from_memory.
    const char* options = format == AllowedImageFormat::Heif ? "memory=true" : "";
    VipsImage* out = nullptr;
    // With a side of 256, a 1024 x 512 image becomes 256 x 128, and a 100 x 80 one keeps its size.
    if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, side, "height", side, "size",
                              VIPS_SIZE_DOWN, "option_string", options, nullptr) != 0 ||
        !out)
        return vips_failure("", "OperationError", "Thumbnail Buffer (vips_thumbnail_buffer) failed");
    // Owned before the loader check, so that the error return below releases the image too.
    VipsImagePtr image(out);
    // The thumbnail picks its loader from the bytes again; only the one checked above may have run.
    const char* used = nullptr;
    // An image without the field is let through; only a field naming a different loader is
    // refused. The name belongs to the image's metadata, so the message is built while the handle
    // still holds it.
    if (vips_image_get_typeof(out, "vips-loader") && vips_image_get_string(out, "vips-loader", &used) == 0 && used &&
        std::string_view(used) != loader.buffer_loader)
        return Error(fmt::format("vips error: OperationError - Thumbnail Buffer (vips_thumbnail_buffer) failed; "
                                 "vips_error={} decoded an image checked as {}",
                                 used, loader.name));
    return image;
}

Result<VipsImagePtr> vips_resize_image(VipsImage& image, double scale) {
    VipsImage* out = nullptr;
    if (vips_resize(&image, &out, scale, nullptr) != 0 || !out) return plain_operation_failure("Resize (vips_resize) failed");
    return VipsImagePtr(out);
}

namespace {

void kill_when_late(VipsImage* image, VipsProgress*, void* deadline) {
    // This only raises a flag that libvips looks at between pieces of work, so a computation can
    // overrun the deadline by the piece in hand.
    if (static_cast<const VipsDeadline*>(deadline)->passed()) vips_image_set_kill(image, TRUE);
}

}  // namespace

VipsDeadlineWatch::VipsDeadlineWatch(VipsImage& image, const VipsDeadline& deadline) : m_image(image) {
    // Without progress switched on libvips emits no "eval" signal, and the deadline would never be
    // looked at.
    vips_image_set_progress(&image, TRUE);
    m_handler = g_signal_connect(&image, "eval", G_CALLBACK(kill_when_late), const_cast<VipsDeadline*>(&deadline));
}

VipsDeadlineWatch::~VipsDeadlineWatch() {
    // The image may live on in libvips's operation cache: leave nothing on it that points here.
    if (m_handler != 0) g_signal_handler_disconnect(&m_image, m_handler);
    vips_image_set_progress(&m_image, FALSE);
    // A kill flag left standing would make the next computation of this image fail, even one
    // without a deadline.
    vips_image_set_kill(&m_image, FALSE);
}

Result<VipsImagePtr> vips_materialize(VipsImage& image) {
    // This runs the whole pending pipeline, so a decoding error or a kill by the deadline watch
    // shows up here, not where the image was made.
    VipsImage* out = vips_image_copy_memory(&image);
    if (!out) return vips_failure("materializing optimized image in memory: ", "OperationError", "Could not copy memory");
    return VipsImagePtr(out);
}

Result<void> save_webp_derivative(VipsImage& image, const std::string& path, int quality) {
    if (!is_valid_utf8(path)) return Error("derivative path is not valid UTF-8");
    // Saving computes whatever is still pending, so a failure here may come from decoding as well
    // as from encoding or writing.
    if (vips_webpsave(&image, path.c_str(), "Q", quality, "lossless", FALSE, "smart_subsample", TRUE, "effort", 4,
                      "strip", TRUE, nullptr) != 0)
        return vips_failure("saving WebP derivative: ", "OperationError", "Webpsave (vips_webpsave) failed");
    return {};
}

Result<void> save_jpeg_derivative(VipsImage& image, const std::string& path, int quality) {
    if (!is_valid_utf8(path)) return Error("derivative path is not valid UTF-8");
    // "optimize_coding" works out Huffman tables for this image, which costs extra time for a
    // smaller file at the same quality.
    if (vips_jpegsave(&image, path.c_str(), "Q", quality, "optimize_coding", TRUE, "strip", TRUE, nullptr) != 0)
        return vips_failure("saving JPEG derivative: ", "OperationError", "Jpegsave (vips_jpegsave) failed");
    return {};
}

Result<std::pair<int64_t, int64_t>> read_vips_file_dimensions(const std::string& path) {
    const RasterLoader* found = nullptr;
    for (const auto& loader : k_raster_loaders) {
        // The content decides, not the file's extension, and the first match in table order wins.
        if (vips_foreign_is_a(loader.file_loader, path.c_str())) {
            found = &loader;
            break;
        }
    }
    take_vips_error_text();
    if (!found)
        return Error("vips error: InitializationError - Could not find operation").context("reading image dimensions");
    VipsImage* out = nullptr;
    if (found->load_file(path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0 || !out) {
        // The libvips text is dropped because this error has a fixed message; clearing it keeps it
        // out of a later failure's text.
        take_vips_error_text();
        return Error("vips error: InitializationError - Could not initialise VipsImage from file")
            .context("reading image dimensions");
    }
    // The handle releases the image on return; the sizes come from the header, so no pixels are
    // computed.
    VipsImagePtr image(out);
    return std::pair<int64_t, int64_t>{vips_image_get_width(out), vips_image_get_height(out)};
}

}  // namespace halvo
