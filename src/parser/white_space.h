// Unicode white space (the White_Space property) at the edges of UTF-8 text. Bytes that are not
// valid UTF-8 count as text, never as white space.
#pragma once

#include <string_view>

// Both ends at once: core's trim_white_space, the same rule.
#include "core/text_trim.h"

namespace halvo {

std::string_view trim_leading_white_space(std::string_view text);
std::string_view trim_trailing_white_space(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace halvo
