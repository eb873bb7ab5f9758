// Trimming white space from both ends of UTF-8 text: exactly the characters of Unicode's
// White_Space property (ASCII blanks and controls, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). A byte sequence that is not valid UTF-8 is no white
// space and ends the trimming on its side. The one trim of every subsystem, so titles, names and
// commands agree on what is blank.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// The length in bytes of the white-space character at the start of `text`, or 0.
inline size_t white_space_prefix(std::string_view text) {
    if (text.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Every other white-space character starts with a byte above ASCII.
    if (c < 0x80) return 0;
    static constexpr std::string_view k_multibyte[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto ws : k_multibyte)
        if (text.starts_with(ws)) return ws.size();
    return 0;
}

// A view into `text`.
inline std::string_view trim_white_space(std::string_view text) {
    while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
    // Scan from the end: try each possible character length ending at the last byte.
    for (;;) {
        size_t cut = 0;
        for (size_t len = 1; len <= 3 && len <= text.size() && !cut; ++len) {
            std::string_view tail = text.substr(text.size() - len);
            if (white_space_prefix(tail) == len) cut = len;
        }
        if (!cut) return text;
        text.remove_suffix(cut);
    }
}

// The trimmed copy of `text`, or nothing when it is absent or only white space.
inline std::optional<std::string> trimmed_unless_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace halvo
