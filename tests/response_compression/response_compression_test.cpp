/*
 * Checks the rewriting that shortens assistant replies, first on single lines and then on whole
 * texts. The line cases cover openers, connectives and wordy phrases that are dropped or replaced;
 * the text cases add what must stay as it is, such as front matter, fenced code and headings. The
 * last test runs the Markdown files under tests through the same function and works out by itself
 * which lines are protected.
 */
#include "response_compression/response_compression.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

struct Case {
    const char* input;
    const char* want;
};

TEST(CompressReplyLine, Rewrites) {
    // Several cases mark limits: a lone "Sure" stays, since dropping it would leave nothing;
    // "However, a. Furthermore, b." loses the first connective and keeps the second; text in
    // backticks is untouched; and phrases match in any case.
    const Case cases[] = {
        {"Sure! Here is the summary.", "Here is the summary."},
        {"Sure", "Sure"},
        {"Certainly, it might be worth checking the logs.", "consider checking the logs."},
        {"The plan works. However, the cost rises.", "The plan works. the cost rises."},
        {"However, a. Furthermore, b.", "a. Furthermore, b."},
        {"In addition the results improved", "the results improved"},
        {"Use `make sure to` here", "Use `make sure to` here"},
        {"IN ORDER TO win, The Reason Is Because", "to win, because"},
        {"  You could consider it  ", "  consider it  "},
        {"   ", "   "},
        {"Of course: it would be good to test", "ensure test"},
        {"remake sure to go", "remake sure to go"},  // \b: not a word start
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(compress_reply_line(c.input), c.want);
    }
}

TEST(CompressAssistantReply, Lines) {
    // CRLF becomes LF and the final line break goes, but text made of nothing but white space
    // comes back unchanged, its CRLF included.
    const Case cases[] = {
        {"  - Make sure to save", "  - ensure save"},
        {"1) In order to build, run make", "1) to build, run make"},
        {"| You could consider X | It would be good to Y |", "| consider X | ensure Y |"},
        {"|---|:---:|", "|---|:---:|"},
        {"  | --- | :-: |  ", "  | --- | :-: |  "},
        {"Sure, done.\r\nIn order to test\r\n", "done.\nto test"},
        {"a\n\nb\n", "a\n\nb"},
        {" \r\n\t\n", " \r\n\t\n"},
        {"", ""},
        {"---\ntitle: Sure, in order to\n---\nIn order to x", "---\ntitle: Sure, in order to\n---\nto x"},
        {"x\n---\nIn order to y\n---", "x\n---\nto y\n---"},  // front matter only on the first line
        {"```\nIn order to x\n```\nIn order to y", "```\nIn order to x\n```\nto y"},
        {"~~~ js\nmake sure to\n  ~~~\nmake sure to", "~~~ js\nmake sure to\n  ~~~\nensure"},
        {"# In order to win\n## Sure, however", "# In order to win\n## Sure, however"},
        {"Sure. However, the cost. However, more", "the cost. However, more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(compress_assistant_reply(c.input), c.want);
    }
}

// Protected lines of real Markdown files keep every byte: front matter, fences and headings.
TEST(CompressAssistantReply, FixtureFilesKeepProtectedLines) {
    namespace fs = std::filesystem;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(testing::source_dir() / "tests")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
        ++files;
        SCOPED_TRACE(entry.path().string());
        std::string text = testing::read_file(entry.path());
        std::string compressed = compress_assistant_reply(text);

        // Splits at LF and drops a CR before it. A final line break adds no empty line, so
        // "a\nb\n" and "a\nb" both give two lines and the two texts stay comparable by index.
        auto lines = [](std::string_view s) {
            std::vector<std::string> out;
            size_t start = 0;
            while (start < s.size()) {
                size_t end = s.find('\n', start);
                std::string line(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
                if (!line.empty() && line.back() == '\r') line.pop_back();
                out.push_back(line);
                if (end == std::string_view::npos) break;
                start = end + 1;
            }
            return out;
        };
        auto before = lines(text);
        auto after = lines(compressed);
        ASSERT_EQ(before.size(), after.size());
        bool front = false, fence = false;
        for (size_t i = 0; i < before.size(); ++i) {
            std::string_view head(before[i]);
            // On a blank line find_first_not_of() gives npos; min() turns that into the line's
            // length, so the whole line is removed instead of running past its end.
            head.remove_prefix(std::min(head.find_first_not_of(" \t"), head.size()));
            // Taken before the state changes, so the line that closes front matter or a fence
            // still counts as protected. The opening lines set protect themselves.
            bool protect = front || fence;
            if (i == 0 && head == "---") front = protect = true;
            else if (front && head == "---") front = false;
            else if (head.starts_with("```") || head.starts_with("~~~")) fence = !fence, protect = true;
            if (head.starts_with("#")) protect = true;
            if (protect) {
                EXPECT_EQ(after[i], before[i]) << "line " << i + 1;
            }
        }
    }
    // Without a single Markdown file the loop would check nothing and still pass.
    EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace halvo
