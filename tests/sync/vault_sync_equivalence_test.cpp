// After any sequence of edits, moves and deletions made on disk, a synchronisation must leave the
// same index a rebuild from the files gives, and leave every file as a second run finds it.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "index/index_fixtures.h"
#include "sync/markdown_files.h"
#include "sync/sync_fixture.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// The rows only one side has, one per line, "+" for the first and "-" for the second.
std::string differences(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::string out;
    // Rows are matched by value alone, so order and repeats are ignored: {a, a, b} against {b, a}
    // gives an empty string.
    for (const auto& row : got)
        if (std::find(want.begin(), want.end(), row) == want.end()) out += "+ " + row + "\n";
    for (const auto& row : want)
        if (std::find(got.begin(), got.end(), row) == got.end()) out += "- " + row + "\n";
    return out;
}

// The parameter is handed to sync and reindex as the managed flag, so the whole sequence runs once
// per layout.
class SyncEquivalenceTest : public SyncFixture, public ::testing::WithParamInterface<bool> {
protected:
    // Note n links to one page by title and to another in the "page-N" spelling. Note 9 gives
    // [[Page 10]] and [[page-2]], and since the test starts with notes 0 to 9, links to pages 10
    // and 11 dangle until rounds 0 and 1 add those notes.
    std::string note_text(int n) {
        std::string text = "---\ntitle: Page " + std::to_string(n) + "\ntags: [t" + std::to_string(n % 3) + "]\n---\n\n";
        text += "# Heading " + std::to_string(n) + "\n\nParagraph mentions [[Page " + std::to_string((n + 1) % 12) +
                "]] and [[page-" + std::to_string((n + 5) % 12) + "]] #topic" + std::to_string(n % 4) + "\n\n";
        text += "- [ ] task " + std::to_string(n) + "\n  - nested detail\n\n```\ncode #include\n```\n";
        return text;
    }

    // Takes its snapshots first, then runs a second sync that must change nothing, then a rebuild
    // compared with the snapshots. The order matters: the rebuild replaces the index, so the shape
    // and search hits of the synced one must be read before it.
    void expect_same_as_rebuild(const std::string& when) {
        SCOPED_TRACE(when);
        const bool managed = GetParam();
        const auto files = files_on_disk();
        const auto shape = index_shape(db());
        const std::vector<std::string> queries = {"paragraph", "task", "heading", "page", "detail"};
        std::vector<std::vector<std::string>> hits;
        for (const auto& query : queries) hits.push_back(fts_hits(db(), query));
        expect_healthy(database());

        // Full rows can be compared across a repeated sync. Across the rebuild below only the
        // shape is compared, because a rebuild may give pages other ids.
        const auto rows = index_rows(db());
        EXPECT_EQ(summary(sync(managed)), "added 0 updated 0 removed 0");
        EXPECT_EQ(index_rows(db()), rows);

        auto rebuilt = reindex(managed);
        EXPECT_TRUE(rebuilt.errors.empty()) << summary(rebuilt);
        EXPECT_EQ(files_on_disk(), files) << "a rebuild after a sync writes nothing";
        EXPECT_EQ(differences(index_shape(db()), shape), "");
        for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(fts_hits(db(), queries[i]), hits[i]) << queries[i];
        expect_healthy(database());
    }
};

TEST_P(SyncEquivalenceTest, EditsMovesAndDeletionsMatchARebuild) {
    const bool managed = GetParam();
    // The fixed seed makes the generator yield the same numbers in both layouts and at each run.
    std::mt19937 random(42);
    for (int n = 0; n < 10; ++n) write("n" + std::to_string(n) + ".md", note_text(n));
    sync(managed);
    expect_same_as_rebuild("initial");

    for (int round = 0; round < 4; ++round) {
        // The vault is listed again each round because files moved or vanished in the last one. A
        // round deletes one file and adds two, so the list grows from 10 to 13 and indexes 0 to 4
        // are five different files.
        auto listed = list_markdown_files(vault());
        std::shuffle(listed.begin(), listed.end(), random);
        const fs::path edited = listed.at(0);
        const fs::path moved = listed.at(1);
        const fs::path deleted = listed.at(2);
        write_file(edited, read_file(edited) + "\nAppended line " + std::to_string(round) + " [[Page 11]]\n");
        fs::create_directories(vault() / ("round" + std::to_string(round)));
        fs::rename(moved, vault() / ("round" + std::to_string(round)) / moved.filename());
        fs::remove(deleted);
        write("new" + std::to_string(round) + ".md", note_text(10 + round));
        // An edit that turns one page's title into another's target, and a fresh note that copies a
        // note with its id comments.
        write_file(listed.at(3), "---\ntitle: page-" + std::to_string(round) + "\n---\n\nRetitled\n");
        // The copied file is none of those changed above, so original and copy both stand when the
        // sync runs. In the managed layout they claim the same block ids.
        write("copy" + std::to_string(round) + ".md", read_file(listed.at(4)));

        auto result = sync(managed);
        EXPECT_TRUE(result.errors.empty()) << summary(result);
        expect_same_as_rebuild("round " + std::to_string(round));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SyncEquivalenceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Managed" : "Preserved"; });

}  // namespace
}  // namespace halvo::testing
