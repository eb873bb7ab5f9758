/*
 * Checks UTF-8 validation together with the lossy copy that puts U+FFFD in place of bad bytes. One
 * table feeds both functions: the rows marked valid must come back unchanged, the others with
 * replacement characters.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Bad sequences placed before, on and after eight-byte boundaries of ASCII runs, which the checks
// skip a word at a time.
TEST(Utf8, ValidityAndLossyCopyAroundAsciiRuns) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // The number of replacements is part of the contract. A cut-off F0 9F 98 gives three, one for
    // each byte, and so do the bytes of the surrogate ED A0 80. In C3 followed by "(", only C3 is
    // replaced and the bracket stays.
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii text longer than eight bytes", true, "plain ascii text longer than eight bytes"},
        {"abcdefgh\xC3\xA9", true, "abcdefgh\xC3\xA9"},
        {"abcdefgh\xF0\x9F\x98\x80ijklmnopq", true, "abcdefgh\xF0\x9F\x98\x80ijklmnopq"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC then ascii", true, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC then ascii"},
        {"abcdefghijklmno\x80", false, "abcdefghijklmno" + r},
        {"abcdefg\xC3", false, "abcdefg" + r},
        {"abcdefgh\xC3", false, "abcdefgh" + r},
        {"\xC0\xAF", false, r + r},
        {"\xED\xA0\x80", false, r + r + r},
        {"\xF4\x90\x80\x80", false, r + r + r + r},
        {"12345678\xF0\x9F\x98", false, "12345678" + r + r + r},
        {"12345678\xE2\x82\xAC" "abcdefgh\xFF", false, "12345678\xE2\x82\xAC" "abcdefgh" + r},
        {"1234567\xC3\xA9" "abcdefgh\xC3(", false, "1234567\xC3\xA9" "abcdefgh" + r + "("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    }
}

}  // namespace
}  // namespace halvo
