// Whether an image file may go to an AI provider unchanged: which provider kinds take images
// natively, which MIME types are native, and the size and side limits. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.h"

namespace halvo {


// "anthropic-api" and "openrouter-api", exactly.
bool provider_accepts_images(std::string_view provider_kind);
// The provider takes images and the type is jpeg, jpg, png, gif or webp (ASCII case ignored).
bool is_provider_native_image(std::string_view provider_kind, std::string_view mime_type);
// "image/heic" or "image/heif", ASCII case ignored.
bool is_heic_mime(std::string_view mime_type);

// Nothing when the file may be sent unchanged, else the first failing reason, in this order:
// "provider_does_not_support_native_images", "raw_heic_not_provider_safe", "mime_not_provider_safe",
// "candidate_empty_or_missing", "candidate_too_large" (over 1048576 bytes), "dimensions_unavailable",
// "dimensions_invalid", "dimensions_too_large" (a side over 1800).
std::optional<std::string> check_original_image_for_provider(std::string_view provider_kind, std::string_view mime_type,
                                                             int64_t bytes, std::optional<int64_t> width,
                                                             std::optional<int64_t> height);

}  // namespace halvo
