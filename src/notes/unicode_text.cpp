/*
 * Lower-cases, case-folds and counts UTF-8 text with ICU. The two case functions convert to ICU's
 * UTF-16 string, change it in place and convert back, while counting walks the UTF-8 bytes
 * directly. ICU lengths are signed 32-bit, so a text must be shorter than 2 GiB.
 */
#include "notes/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace halvo {

namespace {

const uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

icu::UnicodeString to_unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    icu::UnicodeString unicode = to_unicode(text);
    // The root locale keeps results equal on every machine; under a Turkish locale "I" would
    // become a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    return to_utf8(unicode);
}

std::string fold_case(std::string_view text) {
    icu::UnicodeString unicode = to_unicode(text);
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    return to_utf8(unicode);
}

size_t count_characters(std::string_view text) {
    const uint8_t* s = bytes_of(text);
    const int32_t length = static_cast<int32_t>(text.size());
    size_t count = 0;
    // U8_NEXT itself moves i forward, so the loop header only counts.
    for (int32_t i = 0; i < length; ++count) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
    }
    return count;
}

}  // namespace halvo
