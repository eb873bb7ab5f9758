// Unicode text operations the run records need: trimming and full lower-casing of UTF-8 text,
// independent of the locale. Invalid UTF-8 is read with each bad sequence as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Without Unicode white space (the White_Space property) at both ends; a view into `text`.
std::string_view trim_unicode(std::string_view text);
// Without Unicode white space at the start only.
std::string_view trim_start_unicode(std::string_view text);

// Full Unicode lower-casing (a character may become several).
std::string lower_unicode(std::string_view text);

}  // namespace halvo
