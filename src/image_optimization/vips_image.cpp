#include "image_optimization/vips_image.h"

#include <vips/vips.h>

#include <fmt/format.h>

#include "core/text_trim.h"
#include "core/utf8.h"
#include "image_optimization/provider_image_rules.h"

namespace halvo {

void VipsImageUnref::operator()(VipsImage* image) const {
    if (image) g_object_unref(image);
}

std::string take_vips_error_text() {
    const char* buffer = vips_error_buffer();
    std::string text(trim_white_space(buffer ? std::string_view(buffer) : std::string_view()));
    vips_error_clear();
    return text;
}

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
    if (nickname.find('\0') != std::string_view::npos)
        return Error("nul byte in operation name").context("building libvips operation nickname");
    const std::string name(nickname);
    if (vips_type_find("VipsOperation", name.c_str()) == 0)
        return Error("libvips operation unavailable: " + name);
    return {};
}

int64_t vips_image_width(const VipsImage& image) { return vips_image_get_width(&image); }
int64_t vips_image_height(const VipsImage& image) { return vips_image_get_height(&image); }

Result<VipsImagePtr> vips_black_image(int width, int height, int bands) {
    VipsImage* out = nullptr;
    if (vips_black(&out, width, height, "bands", bands, nullptr) != 0 || !out)
        return plain_operation_failure("Black (vips_black) failed");
    return VipsImagePtr(out);
}

Result<VipsImagePtr> load_image_from_memory(std::string_view bytes, std::string_view mime_type) {
    VipsImage* out = nullptr;
    if (is_heic_mime(mime_type)) {
        if (vips_heifload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, "access",
                                 VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_NONE, "memory", TRUE, nullptr) != 0 ||
            !out)
            return vips_failure("loading HEIC image from padded memory buffer: ", "OperationError",
                                "Heifload Buffer (vips_heifload_buffer) failed");
        return VipsImagePtr(out);
    }
    if (!vips_foreign_find_load_buffer(bytes.data(), bytes.size()) ||
        !(out = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr)))
        return vips_failure("loading image from memory buffer: ", "InitializationError",
                            "Could not initialise VipsImage from buffer");
    return VipsImagePtr(out);
}

Result<VipsImagePtr> vips_autorotate(VipsImage& image) {
    VipsImage* out = nullptr;
    if (vips_autorot(&image, &out, nullptr) != 0 || !out) return plain_operation_failure("Autorot (vips_autorot) failed");
    return VipsImagePtr(out);
}

Result<VipsImagePtr> vips_resize_image(VipsImage& image, double scale) {
    VipsImage* out = nullptr;
    if (vips_resize(&image, &out, scale, nullptr) != 0 || !out) return plain_operation_failure("Resize (vips_resize) failed");
    return VipsImagePtr(out);
}

Result<VipsImagePtr> vips_materialize(VipsImage& image) {
    VipsImage* out = vips_image_copy_memory(&image);
    if (!out) return vips_failure("materializing optimized image in memory: ", "OperationError", "Could not copy memory");
    return VipsImagePtr(out);
}

Result<void> save_webp_derivative(VipsImage& image, const std::string& path, int quality) {
    if (!is_valid_utf8(path)) return Error("derivative path is not valid UTF-8");
    if (vips_webpsave(&image, path.c_str(), "Q", quality, "lossless", FALSE, "smart_subsample", TRUE, "effort", 4,
                      "strip", TRUE, nullptr) != 0)
        return vips_failure("saving WebP derivative: ", "OperationError", "Webpsave (vips_webpsave) failed");
    return {};
}

Result<void> save_jpeg_derivative(VipsImage& image, const std::string& path, int quality) {
    if (!is_valid_utf8(path)) return Error("derivative path is not valid UTF-8");
    if (vips_jpegsave(&image, path.c_str(), "Q", quality, "optimize_coding", TRUE, "strip", TRUE, nullptr) != 0)
        return vips_failure("saving JPEG derivative: ", "OperationError", "Jpegsave (vips_jpegsave) failed");
    return {};
}

Result<std::pair<int64_t, int64_t>> read_vips_file_dimensions(const std::string& path) {
    if (!vips_foreign_find_load(path.c_str())) {
        take_vips_error_text();
        return Error("vips error: InitializationError - Could not find operation").context("reading image dimensions");
    }
    VipsImage* out = vips_image_new_from_file(path.c_str(), nullptr);
    if (!out) {
        take_vips_error_text();
        return Error("vips error: InitializationError - Could not initialise VipsImage from file")
            .context("reading image dimensions");
    }
    VipsImagePtr image(out);
    return std::pair<int64_t, int64_t>{vips_image_get_width(out), vips_image_get_height(out)};
}

}  // namespace halvo
