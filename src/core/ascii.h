// ASCII case mapping for texts whose other bytes must stay as they are (MIME types, schemes), and
// ASCII-only trimming: the four blanks (space, tab, CR, LF) of settings and protocol lines, or the
// six white-space characters of C's isspace; any other byte, even Unicode white space, is content.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// A to Z become a to z; every other byte stays as it is.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// True when `text` is empty or holds only spaces, tabs, CRs and LFs.
inline bool is_ascii_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A view into `text` without the leading and trailing bytes found in `bytes`.
inline std::string_view trim_bytes(std::string_view text, std::string_view bytes) {
    size_t first = text.find_first_not_of(bytes);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(bytes) - first + 1);
}

// A view into `text` without its leading and trailing spaces, tabs, CRs and LFs.
inline std::string_view trim_ascii_blanks(std::string_view text) { return trim_bytes(text, " \t\r\n"); }

// A view into `text` without its leading and trailing spaces, tabs, LFs, CRs, form feeds and
// vertical tabs.
inline std::string_view trim_ascii_white_space(std::string_view text) { return trim_bytes(text, " \t\n\r\f\v"); }

}  // namespace halvo
