// Decoding of %XX escapes in URLs and URL-like paths.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Each "%" with two hex digits (either case) becomes that byte; a "%" without them stays as it is.
// With `plus_is_blank`, "+" becomes a space (form encoding). The bytes are then read as UTF-8, an
// invalid sequence becoming U+FFFD.
std::string percent_decode(std::string_view text, bool plus_is_blank = false);

}  // namespace halvo
