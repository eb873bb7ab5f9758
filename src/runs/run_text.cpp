/*
 * Trims leading white space and lower-cases UTF-8 text by Unicode rules, using ICU for both.
 */
#include "runs/run_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace halvo {

std::string_view trim_start_unicode(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence. Trimming stops there, so bad
        // bytes are kept and not taken for white space. The result is a view into the caller's
        // text.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    return text.substr(size_t(begin));
}

std::string lower_unicode(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale: no Turkish or Lithuanian special cases, whatever the user's locale.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace halvo
