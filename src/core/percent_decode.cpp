/*
 * Decodes in a single pass into raw bytes and checks UTF-8 only at the end, so a character spread
 * over several escapes is whole by then.
 */
#include "core/percent_decode.h"

#include "core/utf8.h"

namespace halvo {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Not 0, which is a valid digit.
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_blank) {
            out += ' ';
            continue;
        }
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2B" gives 2 * 16 + 11 = 43, a literal '+' even with plus_is_blank; output is
                // never rescanned, so "%2541" yields "%41".
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return lossy_utf8(out);
}

}  // namespace halvo
