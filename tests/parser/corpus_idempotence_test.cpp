// Real Markdown (Debian's docker-doc) through the managed-layout rewrite twice: the second pass must
// change no byte and keep every id the first pass wrote.
#include <gtest/gtest.h>

#include "parser/blocks.h"
#include "parser/note_lines.h"
#include "support/test_corpus.h"
#include "support/test_support.h"

namespace halvo {
namespace {

void expect_stable(const std::vector<std::pair<std::string, std::string>>& notes) {
    // Each pass needs claims of its own: with shared ones, the ids written by the first pass would
    // already be taken in the second and be replaced.
    SetBlockIdClaims first_claims;
    SetBlockIdClaims second_claims;
    size_t checked_ids = 0;
    for (const auto& [path, content] : notes) {
        SCOPED_TRACE(path);
        ParsedNote first = parse_markdown(path, content, std::nullopt, first_claims, true);
        ParsedNote second =
            parse_markdown(path, first.text, std::string_view(first.blocks[0].id), second_claims, true);
        // The ASSERT forms leave this function at once, so the loop below can index both block
        // lists with one counter.
        ASSERT_EQ(second.text, first.text);
        ASSERT_EQ(second.blocks.size(), first.blocks.size());
        for (size_t i = 0; i < first.blocks.size(); ++i) {
            EXPECT_EQ(second.blocks[i].block_type, first.blocks[i].block_type);
            EXPECT_EQ(second.blocks[i].content, first.blocks[i].content);
            if (first.blocks[i].block_type == "code") continue;  // code blocks carry no id in the file
            EXPECT_EQ(second.blocks[i].id, first.blocks[i].id) << "block " << i;
            ++checked_ids;
        }
    }
    // Keeps the test from passing on nothing. The page block adds one checked id per note, so a
    // count above the number of notes proves that ids of content blocks were compared too.
    EXPECT_GT(checked_ids, notes.size());
}

class CorpusIdempotence : public ::testing::Test {
protected:
    void SetUp() override {
        testing::MarkdownCorpus corpus = testing::docker_doc_corpus();
        // A skip in SetUp also keeps the test body from running, so a machine without the corpus
        // reports a skip, not a failure.
        if (!corpus.skip_reason.empty()) GTEST_SKIP() << corpus.skip_reason;
        ASSERT_FALSE(corpus.files.empty());
        for (const auto& file : corpus.files) m_notes.emplace_back(file.string(), testing::read_file(file));
    }
    std::vector<std::pair<std::string, std::string>> m_notes;
};

TEST_F(CorpusIdempotence, SecondPassChangesNoByteAndKeepsIds) { expect_stable(m_notes); }

TEST_F(CorpusIdempotence, CrlfCopiesStayCrlfAndStable) {
    std::vector<std::pair<std::string, std::string>> crlf;
    // Going to LF first keeps a "\r\n" already in the file from turning into "\r\r\n".
    for (const auto& [path, content] : m_notes) crlf.emplace_back(path, lf_to_crlf(crlf_to_lf(content)));
    expect_stable(crlf);
    SetBlockIdClaims claims;
    for (const auto& [path, content] : crlf) {
        // Without a line break there is no ending to judge.
        if (content.find('\n') == std::string::npos) continue;
        std::string text = parse_markdown(path, content, std::nullopt, claims, true).text;
        EXPECT_TRUE(uses_crlf_throughout(text)) << path;
    }
}

}  // namespace
}  // namespace halvo
