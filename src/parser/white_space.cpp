/*
 * Measures the white space at either end of a text; the trims return views into that text, which
 * must outlive them. Both measuring functions pass over ASCII white space byte by byte and decode
 * UTF-8 only when a byte of 0x80 or more stops them.
 */
#include "parser/white_space.h"

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace halvo {

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the leading run of white space.
size_t leading_space_bytes(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_ascii_space(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size() || static_cast<unsigned char>(s[i]) < 0x80) return i;
    size_t end = i;
    // The callback has no way to end the walk, so this flag makes it ignore everything after the
    // first character that is text.
    bool stop = false;
    for_each_scalar(s.substr(i), [&](char32_t c, std::string_view bytes) {
        if (stop) return;
        bool from_text = bytes.data() >= s.data() && bytes.data() < s.data() + s.size();
        if (from_text && u_isUWhiteSpace(UChar32(c))) {
            end += bytes.size();
        } else {
            stop = true;
        }
    });
    return end;
}

// The length of the text without its trailing run of white space.
size_t length_without_trailing_space(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(s[n - 1]))) --n;
    if (n == 0 || static_cast<unsigned char>(s[n - 1]) < 0x80) return n;
    size_t keep = 0;
    size_t offset = 0;
    // The walk runs forwards and keeps the end of the last character that is not white space: for
    // "ab" followed by U+3000, offset goes 1, 2, 5 and keep stays 2.
    for_each_scalar(s.substr(0, n), [&](char32_t c, std::string_view bytes) {
        bool from_text = bytes.data() >= s.data() && bytes.data() < s.data() + s.size();
        // A piece that does not view the text is counted as one byte of it.
        size_t width = from_text ? bytes.size() : 1;
        offset += width;
        if (!from_text || !u_isUWhiteSpace(UChar32(c))) keep = offset;
    });
    return keep;
}

}  // namespace

std::string_view trim_leading_white_space(std::string_view text) { return text.substr(leading_space_bytes(text)); }

std::string_view trim_trailing_white_space(std::string_view text) {
    return text.substr(0, length_without_trailing_space(text));
}

bool is_blank(std::string_view text) { return leading_space_bytes(text) == text.size(); }

}  // namespace halvo
