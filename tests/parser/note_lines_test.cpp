#include "parser/note_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// "\n", "\r\n" and a lone "\r" each end a line (a lone "\r" stays in its line where it is not a line
// end); joined back, the lines give the text again.
TEST(NoteLines, SplitAtEveryLineEnding) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> lines;  // text and ending
        LoneCr lone_cr = LoneCr::EndsLine;
    };
    const Case cases[] = {
        {"a\nb", {{"a", "\n"}, {"b", ""}}},
        {"a\r\nb\r\n", {{"a", "\r\n"}, {"b", "\r\n"}, {"", ""}}},
        {"a\rb\r", {{"a", "\r"}, {"b", "\r"}, {"", ""}}},
        {"a\r\r\nb", {{"a", "\r"}, {"", "\r\n"}, {"b", ""}}},
        {"a\n\rb", {{"a", "\n"}, {"", "\r"}, {"b", ""}}},
        // the next "\n" and the next "\r" are each found once and kept across the lines before them
        {"a\rb\rc\r\nd\ne", {{"a", "\r"}, {"b", "\r"}, {"c", "\r\n"}, {"d", "\n"}, {"e", ""}}},
        {"a\nb\nc\rd\r", {{"a", "\n"}, {"b", "\n"}, {"c", "\r"}, {"d", "\r"}, {"", ""}}},
        {"", {{"", ""}}},
        {"a\rb\nc", {{"a\rb", "\n"}, {"c", ""}}, LoneCr::InLine},
        {"a\r\r\nb\r", {{"a\r", "\r\n"}, {"b\r", ""}}, LoneCr::InLine},
        {"\r\n\n", {{"", "\r\n"}, {"", "\n"}, {"", ""}}, LoneCr::InLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        std::vector<std::pair<std::string, std::string>> got;
        std::vector<OutputLine> out;
        for (const NoteLine& line : split_note_lines(c.text, c.lone_cr)) {
            got.emplace_back(line.text, line.ending);
            out.push_back({std::string(line.text), line.ending});
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(join_note_lines(out), c.text);
    }
}

// What a rewrite writes its new lines in: a file holding any "\n" is never turned into "\r".
TEST(NoteLines, LineEndingOfAFile) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"a\nb\r\n", "\n"},
        {"a\r\nb\n", "\r\n"},
        {"---\rtitle: Mac\r---\rBody\r", "\r"},
        {"Meeting\rnotes\nline two\n", "\n"},  // a stray "\r" within the first line
        {"a\rb\r\n", "\r\n"},
        {"no break", "\n"},
        {"", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(line_ending_of(c.text), c.want);
    }
}

}  // namespace
}  // namespace halvo
