// Text helpers of the attachment store and its extractors: UTF-8 validity and Unicode white space
// (the White_Space property), on UTF-8 bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"  // is_valid_utf8

namespace halvo {

// True for a code point with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// `text` without Unicode white space at either end; a view into `text`. Invalid bytes count as text.
std::string_view trim_unicode_white_space(std::string_view text);

// Nothing when `text` is absent or only white space; otherwise the trimmed copy.
std::optional<std::string> trimmed_nonempty_text(const std::optional<std::string>& text);

// The pieces of `text` between runs of Unicode white space, in order (no empty piece).
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace halvo
