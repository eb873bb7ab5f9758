// Unicode text operations the run records need: full lower-casing of UTF-8 text, independent of
// the locale (trimming is trim_white_space, core/text_trim.h). Invalid UTF-8 is read with each bad sequence as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Without Unicode white space at the start only.
std::string_view trim_start_unicode(std::string_view text);

// Full Unicode lower-casing (a character may become several).
std::string lower_unicode(std::string_view text);

}  // namespace halvo
