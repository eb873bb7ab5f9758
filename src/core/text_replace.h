// Replacing every occurrence of a literal text: template placeholders, line endings, secrets to
// hide from a message.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// `text` with every occurrence of `from` replaced by `to`, found left to right without overlap;
// what was put in is never searched again, so `to` may contain `from`. An empty `from` leaves
// `text` as it is.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace halvo
