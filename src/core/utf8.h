// Walking UTF-8 text one Unicode scalar value at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace halvo {

// Calls fn(code_point, bytes) for each scalar value. An invalid or truncated sequence gives one
// U+FFFD per offending byte, with `bytes` the UTF-8 form of U+FFFD, so callers can rebuild valid text.
template <typename Fn>
void for_each_scalar(std::string_view s, Fn&& fn) {
    static constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = len != 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (valid) {
            static constexpr char32_t k_min[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= k_min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!valid) {
            fn(char32_t(0xFFFD), k_replacement);
            i += 1;
            continue;
        }
        fn(cp, s.substr(i, len));
        i += len;
    }
}

// The number of leading bytes below 0x80. Texts are mostly ASCII, so it is checked eight bytes at
// a time; every validity check below skips such runs before it decodes.
inline size_t ascii_prefix_length(std::string_view s) {
    size_t i = 0;
    for (uint64_t word = 0; i + 8 <= s.size(); i += 8) {
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// True when every byte sequence is well-formed UTF-8 (no surrogates, no overlong forms).
inline bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        s.remove_prefix(ascii_prefix_length(s));
        if (s.empty()) break;
        // One non-ASCII scalar: its sequence is at most four bytes.
        std::string_view head = s.substr(0, 4);
        size_t length = 0;
        for_each_scalar(head, [&](char32_t, std::string_view bytes) {
            // A bad sequence comes back as the replacement's own bytes, which lie outside `head`.
            if (length == 0) length = bytes.data() == head.data() ? bytes.size() : SIZE_MAX;
        });
        if (length == SIZE_MAX) return false;
        s.remove_prefix(length);
    }
    return true;
}

// Replaces bytes that are not valid UTF-8 with U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for_each_scalar(bytes, [&](char32_t, std::string_view encoded) { out += encoded; });
    return out;
}

// The first `n` scalar values of the text, as a view into it (each invalid byte counts as one).
inline std::string_view utf8_first_chars(std::string_view s, size_t n) {
    size_t taken = 0, end = 0;
    for_each_scalar(s, [&](char32_t, std::string_view bytes) {
        if (taken == n) return;
        ++taken;
        // A bad byte comes back as the replacement's bytes: it stands for one byte of `s`.
        end += bytes.data() >= s.data() && bytes.data() < s.data() + s.size() ? bytes.size() : 1;
    });
    return s.substr(0, end);
}

// The number of scalar values of the text (each invalid byte counts as one).
inline size_t utf8_char_count(std::string_view s) {
    size_t count = 0;
    for_each_scalar(s, [&](char32_t, std::string_view) { ++count; });
    return count;
}

// The last `n` scalar values of the text, as a view into it.
inline std::string_view utf8_last_chars(std::string_view s, size_t n) {
    size_t total = utf8_char_count(s);
    if (total <= n) return s;
    return s.substr(utf8_first_chars(s, total - n).size());
}

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
inline std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    // Back off continuation bytes (10xxxxxx) so the cut falls before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace halvo
