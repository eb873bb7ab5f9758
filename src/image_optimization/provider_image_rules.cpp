/*
 * Judges from plain values alone (provider kind, MIME type, byte count, sides) whether an original
 * image can be sent as it is; no file is opened here. MIME types are lower-cased before they are
 * compared, while provider kinds must match byte for byte.
 */
#include "image_optimization/provider_image_rules.h"

namespace halvo {

namespace {

bool is_native_mime(std::string_view mime_type) {
    const auto lower = ascii_lower(mime_type);
    return lower == "image/jpeg" || lower == "image/jpg" || lower == "image/png" || lower == "image/gif" ||
           lower == "image/webp";
}

}  // namespace

bool provider_accepts_images(std::string_view provider_kind) {
    return provider_kind == "anthropic-api" || provider_kind == "openrouter-api";
}

bool is_provider_native_image(std::string_view provider_kind, std::string_view mime_type) {
    return provider_accepts_images(provider_kind) && is_native_mime(mime_type);
}

bool is_heic_mime(std::string_view mime_type) {
    const auto lower = ascii_lower(mime_type);
    return lower == "image/heic" || lower == "image/heif";
}

std::optional<std::string> check_original_image_for_provider(std::string_view provider_kind, std::string_view mime_type,
                                                             int64_t bytes, std::optional<int64_t> width,
                                                             std::optional<int64_t> height) {
    if (!provider_accepts_images(provider_kind)) return "provider_does_not_support_native_images";
    // Must come before the native-type check, which rejects HEIC too and would hide this reason.
    if (is_heic_mime(mime_type)) return "raw_heic_not_provider_safe";
    if (!is_native_mime(mime_type)) return "mime_not_provider_safe";
    if (bytes <= 0) return "candidate_empty_or_missing";
    // The limit itself still passes: 1048576 bytes are accepted, 1048577 are not.
    if (bytes > 1048576) return "candidate_too_large";
    if (!width || !height) return "dimensions_unavailable";
    if (*width <= 0 || *height <= 0) return "dimensions_invalid";
    // Both sides are known and positive by now. 1800 x 1800 passes, 1801 x 10 fails.
    if (*width > 1800 || *height > 1800) return "dimensions_too_large";
    return std::nullopt;
}

}  // namespace halvo
