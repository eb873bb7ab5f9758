// The one white-space trim every subsystem uses, checked against ICU's White_Space property.
#include "core/text_trim.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

#include <gtest/gtest.h>

namespace halvo {
namespace {

std::string encode(UChar32 c) {
    uint8_t bytes[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    return std::string(reinterpret_cast<const char*>(bytes), size_t(length));
}

TEST(TrimWhiteSpace, TrimsExactlyTheWhiteSpaceProperty) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        const std::string one = encode(c);
        const std::string padded = one + "x" + one;
        const bool white = u_isUWhiteSpace(c);
        ASSERT_EQ(trim_white_space(padded), white ? "x" : padded) << "U+" << std::hex << c;
    }
}

TEST(TrimWhiteSpace, StopsAtBytesThatAreNoText) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b\t\n", "a b"},
        {"\xC2\xA0\xE3\x80\x80word\xE2\x80\xAF", "word"},
        {" \xFF x \xFF ", "\xFF x \xFF"},
        {"\xE2\xC2\x85", "\xE2"},       // a broken sequence, then U+0085
        {"\x85 a", "\x85 a"},           // a lone continuation byte is no white space
        {"a \xE2\x80", "a \xE2\x80"},   // a cut-off U+2000 is no white space
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(trim_white_space(text), want);
    }
}

}  // namespace
}  // namespace halvo
