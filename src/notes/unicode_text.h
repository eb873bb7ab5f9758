// Unicode text operations on UTF-8 strings used for titles, page types and file names. Invalid
// UTF-8 input is read with each bad sequence as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Trimming white space is trim_white_space (core/text_trim.h).

// Full Unicode lower-casing, independent of locale (a character may become several).
std::string to_lower_unicode(std::string_view text);

// Unicode default case folding: two names that fold equal differ only by case.
std::string fold_case(std::string_view text);

// Number of Unicode scalar values (invalid bytes count one each).
size_t count_characters(std::string_view text);

}  // namespace halvo
