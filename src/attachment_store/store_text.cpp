/*
 * Finds Unicode white space in UTF-8 bytes in order to trim and split text. Trimming and splitting
 * both decode through decode_at, whose zero length marks bytes to be kept as text. Split pieces
 * are views, so the source text must outlive them, while trimmed_nonempty_text returns its own
 * copy.
 */
#include "attachment_store/store_text.h"

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace halvo {

namespace {

// Decodes the scalar at `i`; its length in `length`, 0 when the bytes there are not valid UTF-8.
char32_t decode_at(std::string_view s, size_t i, size_t& length) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    length = 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // The least code point each length may carry, so overlong forms fail: C0 A0 decodes to 0x20,
    // below 0x80, and is not taken for a space, while C2 A0 gives 0xA0 and passes.
    static constexpr char32_t k_min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < k_min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    length = len;
    return cp;
}

// Length of the white-space character that ends at `end` (exclusive), 0 when none does.
size_t white_space_before(std::string_view s, size_t end) {
    // Tries starts one to four bytes back until a character fills the gap exactly. For C2 A0 the
    // lone A0 is no valid start, then two bytes decode with length 2.
    for (size_t len = 1; len <= 4 && len <= end; ++len) {
        size_t got = 0;
        char32_t cp = decode_at(s, end - len, got);
        if (got == len) return is_unicode_white_space(cp) ? len : 0;
    }
    return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string_view trim_unicode_white_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t len = 0;
        char32_t cp = decode_at(text, start, len);
        if (len == 0 || !is_unicode_white_space(cp)) break;
        start += len;
    }
    size_t end = text.size();
    while (end > start) {
        // The forward scan passed whole characters only, so none straddles `start` and `end`
        // cannot drop below it.
        size_t len = white_space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(start, end - start);
}

std::optional<std::string> trimmed_nonempty_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_unicode_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t piece_start = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        char32_t cp = decode_at(text, i, len);
        if (len != 0 && is_unicode_white_space(cp)) {
            if (i > piece_start) pieces.push_back(text.substr(piece_start, i - piece_start));
            i += len;
            piece_start = i;
        } else {
            // An invalid byte advances by one and stays in the current piece, so the loop always
            // moves on.
            i += len == 0 ? 1 : len;
        }
    }
    if (i > piece_start) pieces.push_back(text.substr(piece_start, i - piece_start));
    return pieces;
}

}  // namespace halvo
