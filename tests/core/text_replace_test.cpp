// Literal replacement: left to right, no overlap, the replacement never searched again.
#include "core/text_replace.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(ReplaceAll, EveryOccurrenceOnce) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* want;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", "\r\n", "\n", "a\nb\n"},
        {"# YYYY-MM-DD\nYYYY-MM-DD", "YYYY-MM-DD", "2026-03-04", "# 2026-03-04\n2026-03-04"},
        {"no match", "x", "y", "no match"},
        {"", "x", "y", ""},
        {"a--b--", "--", "", "ab"},
        {"aaa", "aa", "b", "ba"},          // no overlapping matches
        {"a.a", "a", "aa", "aa.aa"},       // the replacement holds `from` and is not searched again
        {"\r\r\n", "\r\n", "\n", "\r\n"},  // a match the replacement creates stays
        {"abc", "", "x", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' '" + c.from + "' -> '" + c.to + "'");
        EXPECT_EQ(replace_all(c.text, c.from, c.to), c.want);
    }
}

}  // namespace
}  // namespace halvo
