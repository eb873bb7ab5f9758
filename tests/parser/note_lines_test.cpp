#include "parser/note_lines.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(NoteLines, CrlfToLfDropsOnlyTheCarriageReturnOfAPair) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\nb", "a\nb"},
        {"a\rb", "a\rb"},          // a lone carriage return is content
        {"a\r", "a\r"},            // so is one at the very end
        {"a\r\r\nb", "a\r\nb"},    // only the one right before the line feed goes
        {"\n\r", "\n\r"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(crlf_to_lf(c.text), c.want);
    }
}

}  // namespace
}  // namespace halvo
