// Response bodies as text: the normalised content type and the decoding of a body by the charset
// its Content-Type names.
//
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// The header value (none: header missing) cut at its first ";", trimmed and lower-cased;
// "application/octet-stream" when missing or when it holds a byte outside visible ASCII and tab.
std::string normalize_content_type(std::optional<std::string_view> header_value);

// The charset parameter of a Content-Type value (quotes removed), or none.
std::optional<std::string> content_type_charset(std::string_view header_value);

// The body decoded as UTF-8 text: by `charset` when one is named and known, else as UTF-8.
// Invalid sequences become U+FFFD. Labels that browsers read as windows-1252 (latin1,
// iso-8859-1, us-ascii) are decoded as windows-1252, as browsers do.
std::string decode_body_text(std::string_view body, const std::optional<std::string>& charset);

}  // namespace halvo
