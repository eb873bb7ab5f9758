// Pieces of reading a JSON string, shared by the generic reader and the store's own fast reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace halvo {

// The end of the run from `from` that holds no '"', '\\' nor control character: the bytes a
// string reader copies as they are. Eight bytes at a time while none of them ends the run.
inline size_t json_plain_run_end(std::string_view text, size_t from) {
    constexpr uint64_t k_ones = 0x0101010101010101ull, k_highs = 0x8080808080808080ull;
    auto has_zero_byte = [](uint64_t x) { return (x - k_ones) & ~x & k_highs; };
    size_t end = from;
    for (uint64_t x = 0; end + 8 <= text.size(); end += 8) {
        std::memcpy(&x, text.data() + end, 8);
        const uint64_t below_space = (x - k_ones * 0x20) & ~x & k_highs;
        if (below_space | has_zero_byte(x ^ (k_ones * '"')) | has_zero_byte(x ^ (k_ones * '\\'))) break;
    }
    while (end < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[end]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++end;
    }
    return end;
}

// The character a one-letter escape stands for; none for "\u" or a letter JSON has no escape for.
inline std::optional<char> json_short_escape(char letter) {
    switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
    }
}

}  // namespace halvo
