// Unicode character classes that the text rules of several subsystems share (search terms, query
// terms, import file names, the privacy guard). Header only: its includers link ICU::uc, core
// itself does not.
#pragma once

#include <unicode/uchar.h>

namespace halvo {

// Letters (the Alphabetic property, which also takes in letter-like marks) and numbers of every
// kind: decimal digits of any script, letter numbers such as Ⅻ, other numbers such as ½ and ².
inline bool is_unicode_alphanumeric(char32_t c) {
    const auto code_point = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(code_point);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace halvo
