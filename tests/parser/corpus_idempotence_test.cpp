// Real Markdown (Debian's docker-doc) through the managed-layout rewrite twice: the second pass must
// change no byte and keep every id the first pass wrote.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "parser/blocks.h"
#include "parser/note_lines.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

struct Corpus {
    std::vector<fs::path> files;
    std::string skip_reason;
};

Corpus fetch_corpus() {
    std::string command = "bash '" + (testing::source_dir() / "scripts/fetch-test-corpus.sh").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {{}, "cannot run the fetch script"};
    std::string out;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return {{}, "docker-doc cannot be downloaded here"};
    EXPECT_EQ(status, 0) << "fetch-test-corpus.sh failed";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    Corpus corpus;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.is_regular_file() && entry.path().extension() == ".md") corpus.files.push_back(entry.path());
    std::sort(corpus.files.begin(), corpus.files.end());
    return corpus;
}

void expect_stable(const std::vector<std::pair<std::string, std::string>>& notes) {
    SetBlockIdClaims first_claims;
    SetBlockIdClaims second_claims;
    size_t checked_ids = 0;
    for (const auto& [path, content] : notes) {
        SCOPED_TRACE(path);
        ParsedNote first = parse_markdown(path, content, std::nullopt, first_claims, true);
        ParsedNote second =
            parse_markdown(path, first.text, std::string_view(first.blocks[0].id), second_claims, true);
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
    EXPECT_GT(checked_ids, notes.size());
}

class CorpusIdempotence : public ::testing::Test {
protected:
    void SetUp() override {
        Corpus corpus = fetch_corpus();
        if (!corpus.skip_reason.empty()) GTEST_SKIP() << corpus.skip_reason;
        ASSERT_FALSE(corpus.files.empty());
        for (const auto& file : corpus.files) m_notes.emplace_back(file.string(), testing::read_file(file));
    }
    std::vector<std::pair<std::string, std::string>> m_notes;
};

TEST_F(CorpusIdempotence, SecondPassChangesNoByteAndKeepsIds) { expect_stable(m_notes); }

TEST_F(CorpusIdempotence, CrlfCopiesStayCrlfAndStable) {
    std::vector<std::pair<std::string, std::string>> crlf;
    for (const auto& [path, content] : m_notes) crlf.emplace_back(path, lf_to_crlf(crlf_to_lf(content)));
    expect_stable(crlf);
    SetBlockIdClaims claims;
    for (const auto& [path, content] : crlf) {
        if (content.find('\n') == std::string::npos) continue;
        std::string text = parse_markdown(path, content, std::nullopt, claims, true).text;
        EXPECT_TRUE(uses_crlf_throughout(text)) << path;
    }
}

}  // namespace
}  // namespace halvo
