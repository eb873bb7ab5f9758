/*
 * Checks the two steps that hybrid search builds on: finding the pages whose stored vectors lie
 * nearest to a query vector, and merging a text list with a vector list into one ranking. The
 * merge is tested on hand-made records alone. The vector search runs against a fresh index of
 * three pages, each inserted first and then given a vector of three components.
 */
#include "index/search_hybrid.h"

#include <gtest/gtest.h>

#include "index/embedding_client.h"
#include "index/embedding_service_fixture.h"
#include "index/index_fixtures.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::insert_page;

// The score is a constant because fusing goes by position in the list, not by incoming scores.
SearchResult hit(const std::string& block, const std::string& match_type) {
    return SearchResult{block, "pg_" + block, "T " + block, "C " + block, -1, match_type};
}

struct Fused {
    std::string block;
    double score;
    std::string match_type;
    // Doubles are compared exactly, so the wanted scores are written as divisions instead of
    // rounded decimals.
    bool operator==(const Fused&) const = default;
};

// Lets the test library print a mismatch; the default six digits can make nearly equal scores look
// the same.
std::ostream& operator<<(std::ostream& out, const Fused& f) {
    return out << f.block << "/" << f.score << "/" << f.match_type;
}

std::vector<Fused> fused(const std::vector<SearchResult>& results) {
    std::vector<Fused> out;
    for (const auto& r : results) out.push_back({r.blockId, r.score, r.matchType});
    return out;
}

// A hit at rank r, counted from 1, adds 1/(60 + r) for each list it is in. In the first case a is
// first in text and third in vectors, so 1/61 + 1/63 is about 0.0323 and beats x with 1/61, about
// 0.0164. On equal scores the text hit comes first, as b before y. In the limit case c, with 1/62,
// falls off.
TEST(FuseSearchResults, RankContributions) {
    struct Case {
        const char* name;
        std::vector<std::string> fts;
        std::vector<std::string> vector;
        int64_t limit;
        std::vector<Fused> want;
    };
    const Case cases[] = {
        {"first in text, third in vectors", {"a", "b"}, {"x", "y", "a"}, 10,
         {{"a", 1.0 / 61 + 1.0 / 63, "hybrid"}, {"x", 1.0 / 61, "vector"}, {"b", 1.0 / 62, "fts"}, {"y", 1.0 / 62, "vector"}}},
        {"one first in each list", {"t"}, {"v"}, 10, {{"t", 1.0 / 61, "fts"}, {"v", 1.0 / 61, "vector"}}},
        {"text only keeps its order", {"a", "b", "c"}, {}, 10,
         {{"a", 1.0 / 61, "fts"}, {"b", 1.0 / 62, "fts"}, {"c", 1.0 / 63, "fts"}}},
        {"vectors only", {}, {"p", "q"}, 10, {{"p", 1.0 / 61, "vector"}, {"q", 1.0 / 62, "vector"}}},
        {"cut to the limit", {"a", "b"}, {"b", "c"}, 2, {{"b", 1.0 / 62 + 1.0 / 61, "hybrid"}, {"a", 1.0 / 61, "fts"}}},
        {"limit zero", {"a"}, {"a"}, 0, {}},
        {"nothing", {}, {}, 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SearchResult> fts, vector;
        for (const auto& b : c.fts) fts.push_back(hit(b, "fts"));
        for (const auto& b : c.vector) vector.push_back(hit(b, "vector"));
        EXPECT_EQ(fused(fuse_search_results(fts, vector, c.limit)), c.want);
    }
}

TEST(FuseSearchResults, RecordsComeFromTheTextHitFirst) {
    SearchResult text_hit{"pg_1", "pg_1", "Title", "from text", -3, "fts"};
    SearchResult vector_hit{"pg_1", "pg_1", "Title", "from vector", 0.5, "vector"};
    auto results = fuse_search_results({text_hit}, {vector_hit}, 5);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].content, "from text");
    EXPECT_EQ(results[0].pageTitle, "Title");
}

class SearchBlocksVector : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = testing::open_index(dir.path(), 3);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        db.emplace(std::move(opened).release_value());
        insert_page(conn(), "pg_near", "Near", {"body"});
        insert_page(conn(), "pg_mid", "Middle");
        insert_page(conn(), "pg_far", "Far");
        testing::store_vector(conn(), "pg_near", {1, 0, 0});
        testing::store_vector(conn(), "pg_mid", {0, 1, 0});
        testing::store_vector(conn(), "pg_far", {-5, -5, -5});
    }
    void TearDown() override {
        if (db) testing::expect_healthy(*db);
    }
    sqlite3& conn() { return *db->handle(); }

    testing::TempDir dir;
    std::optional<Database> db;
};

// The query differs from pg_near by 0.1 in one component, but from pg_mid by 1 and 0.9. A hit
// stands for a page: its block id is the page id and its content the title, not the block text. A
// lower score is nearer.
TEST_F(SearchBlocksVector, NearestPagesFirst) {
    ASSERT_OK_AND_ASSIGN(auto hits, search_blocks_vector(conn(), embedding_to_bytes({1, 0.1f, 0}), 2));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].blockId, "pg_near");
    EXPECT_EQ(hits[0].pageId, "pg_near");
    EXPECT_EQ(hits[0].content, "Near");
    EXPECT_EQ(hits[0].pageTitle, "Near");
    EXPECT_EQ(hits[0].matchType, "vector");
    EXPECT_EQ(hits[1].blockId, "pg_mid");
    EXPECT_LT(hits[0].score, hits[1].score);
}

// Two components don't fit a table of three, and 4096 is the largest accepted limit. Asking for
// more rows than are stored isn't an error: three come back.
TEST_F(SearchBlocksVector, RefusesWhatTheVectorTableRefuses) {
    EXPECT_FALSE(search_blocks_vector(conn(), embedding_to_bytes({1, 0}), 2).ok());
    EXPECT_FALSE(search_blocks_vector(conn(), embedding_to_bytes({1, 0, 0}), 4097).ok());
    ASSERT_OK_AND_ASSIGN(auto most, search_blocks_vector(conn(), embedding_to_bytes({1, 0, 0}), 4096));
    EXPECT_EQ(most.size(), 3u);
}

}  // namespace
}  // namespace halvo
