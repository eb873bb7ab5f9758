// ASCII-only case mapping and trimming: every byte outside their small sets is content and stays.
#include "core/ascii.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(AsciiLower, OnlyCapitalLettersChange) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"Text/HTML", "text/html"},
        {"@AZ[", "@az["},                          // the neighbours of A and Z stay
        {"\xC3\x84pfel", "\xC3\x84pfel"},          // UTF-8 bytes are not letters here
        {"\xC3\x84PFEL", "\xC3\x84pfel"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ascii_lower(c.text), c.want);
    }
}

// The blanks are space, tab, CR and LF; white space adds form feed and vertical tab.
TEST(AsciiTrim, BlanksAndWhiteSpace) {
    struct Case {
        const char* text;
        bool blank;
        const char* blanks_trimmed;
        const char* white_space_trimmed;
    };
    const Case cases[] = {
        {"", true, "", ""},
        {" \t\r\n", true, "", ""},
        {"  sk-key \r\n", false, "sk-key", "sk-key"},
        {"a b", false, "a b", "a b"},
        {"\va\f", false, "\va\f", "a"},
        {"\f\v", false, "\f\v", ""},
        {"\xC2\xA0model\xC2\xA0", false, "\xC2\xA0model\xC2\xA0", "\xC2\xA0model\xC2\xA0"},  // no-break space
        {" \xC2\xA0 ", false, "\xC2\xA0", "\xC2\xA0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_ascii_blank(c.text), c.blank);
        EXPECT_EQ(trim_ascii_blanks(c.text), c.blanks_trimmed);
        EXPECT_EQ(trim_ascii_white_space(c.text), c.white_space_trimmed);
    }
}

}  // namespace
}  // namespace halvo
