/*
 * Checks the whole search as a caller sees it: which lists are consulted, how they are merged and
 * what is returned when the embedding service can't help. The fixture fills an index through its
 * own connection, and search_index then works on an app state that points to an index file and a
 * fake embedding service. A direct full text search gives the yardstick for results that should
 * come back unfused, and the calls recorded by the service show whether a request was made.
 */
#include "index/search_index.h"

#include <set>

#include <gtest/gtest.h>

#include "index/embedding_service_fixture.h"
#include "index/index_fixtures.h"
#include "index/search_fts.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::FakeEmbeddingService;
using testing::insert_page;

class SearchIndex : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = testing::open_index(dir.path(), 3);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        db.emplace(std::move(opened).release_value());
        // Full text of "garden": pg_garden's title row and pg_notes_b1; nearest vector: pg_garden.
        insert_page(conn(), "pg_garden", "Garden", {"Roses and tulips"});
        insert_page(conn(), "pg_notes", "Notes", {"the garden needs water"});
        insert_page(conn(), "pg_far", "Far away");
        testing::store_vector(conn(), "pg_garden", {1, 0, 0});
        testing::store_vector(conn(), "pg_notes", {0, 0, 1});
        testing::store_vector(conn(), "pg_far", {-9, -9, -9});
        // Differs from pg_garden's vector by 0.1 in one component, which makes that page the
        // nearest.
        service.set_default_vector({1, 0.1f, 0});
    }
    void TearDown() override {
        if (db) testing::expect_healthy(*db);
    }
    sqlite3& conn() { return *db->handle(); }
    std::shared_ptr<AppState> state(const std::string& base_url) {
        return testing::make_app_state(dir.path(), dir / "index.db", base_url, 3);
    }
    // Gives the expected plain list. A failed search is recorded without stopping the test, since
    // the fatal checks can't be used in a function that returns a value.
    std::vector<SearchResult> fts(const std::string& query, int64_t limit) {
        auto hits = search_blocks_fts(conn(), query, limit);
        EXPECT_TRUE(hits.ok());
        return hits.ok() ? hits.value() : std::vector<SearchResult>{};
    }

    testing::TempDir dir;
    std::optional<Database> db;
    FakeEmbeddingService service;
};

// Without an endpoint even the hybrid mode quietly gives plain text results. Whole records are
// compared, so the raw bm25 scores must come through unchanged.
TEST_F(SearchIndex, FullTextAloneWithoutEndpointOrInFtsMode) {
    auto plain = fts("garden", 20);
    ASSERT_EQ(plain.size(), 2u);
    struct Case {
        const char* name;
        bool endpoint;
        std::optional<SearchMode> mode;
    };
    const Case cases[] = {
        {"no endpoint, no mode", false, std::nullopt},   {"no endpoint, auto", false, SearchMode::Auto},
        {"no endpoint, hybrid", false, SearchMode::Hybrid}, {"no endpoint, fts", false, SearchMode::Fts},
        {"endpoint, fts", true, SearchMode::Fts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = state(c.endpoint ? service.base_url() : "");
        ASSERT_OK_AND_ASSIGN(auto hits, search_index(*app, "garden", std::nullopt, c.mode));
        EXPECT_EQ(hits, plain);
    }
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(SearchIndex, FusesTheTwoLists) {
    auto app = state(service.base_url());
    for (auto mode : {std::optional<SearchMode>(), std::optional(SearchMode::Auto), std::optional(SearchMode::Hybrid)}) {
        ASSERT_OK_AND_ASSIGN(auto hits, search_index(*app, "garden", std::nullopt, mode));
        // pg_garden: text rank 1 or 2 and vector rank 1; pg_notes_b1: text only; pg_notes, pg_far: vector only.
        ASSERT_EQ(hits.size(), 4u);
        EXPECT_EQ(hits[0].blockId, "pg_garden");
        EXPECT_EQ(hits[0].matchType, "hybrid");
        std::set<std::string> ids;
        for (size_t i = 0; i < hits.size(); ++i) {
            ids.insert(hits[i].blockId);
            if (i > 0) {
                // Fused scores run the other way from bm25: higher is better.
                EXPECT_GE(hits[i - 1].score, hits[i].score);
            }
        }
        EXPECT_EQ(ids.size(), hits.size());
        auto plain = fts("garden", 20);
        // Zero-based place in the text list: first gives 1/61 + 1/61, about 0.0328, second 1/62 +
        // 1/61, about 0.0325. Both beat 1/61, the most that a hit from a single list can reach.
        size_t text_rank = plain[0].blockId == "pg_garden" ? 0 : 1;
        EXPECT_DOUBLE_EQ(hits[0].score, 1.0 / (61 + text_rank) + 1.0 / 61);
    }
    // One request for each of the three searches, though the text is the same.
    EXPECT_EQ(service.calls().size(), 3u);
    EXPECT_EQ(service.calls()[0].input, "garden");
}

TEST_F(SearchIndex, FallsBackWhenTheServiceFails) {
    auto plain = fts("garden", 20);
    auto dead = state("http://127.0.0.1:1");
    ASSERT_OK_AND_ASSIGN(auto unreachable, search_index(*dead, "garden", std::nullopt, std::nullopt));
    EXPECT_EQ(unreachable, plain);  // plain bm25 scores, not fused ones

    // A well-formed reply that carries no vector counts as a failure as well.
    service.set_body("garden", R"({"data":[]})");
    auto app = state(service.base_url());
    ASSERT_OK_AND_ASSIGN(auto empty_reply, search_index(*app, "garden", std::nullopt, std::nullopt));
    EXPECT_EQ(empty_reply, plain);
}

// The request succeeds here, but the table of three components refuses the vector. Unlike a failed
// request, this still goes through fusion with an empty vector list, so the scores are 1/61 and
// 1/62 instead of bm25 values.
TEST_F(SearchIndex, AVectorOfTheWrongWidthFusesTheTextListAlone) {
    service.set_default_vector({1, 0});
    auto app = state(service.base_url());
    ASSERT_OK_AND_ASSIGN(auto hits, search_index(*app, "garden", std::nullopt, std::nullopt));
    auto plain = fts("garden", 20);
    ASSERT_EQ(hits.size(), plain.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].blockId, plain[i].blockId);
        EXPECT_DOUBLE_EQ(hits[i].score, 1.0 / (61 + static_cast<double>(i)));
        EXPECT_EQ(hits[i].matchType, "fts");
    }
}

// No words means no text hits, yet the service gets the text as typed and its vector still finds
// pages.
TEST_F(SearchIndex, AQueryWithoutWordsFindsVectorsOnly) {
    auto app = state(service.base_url());
    ASSERT_OK_AND_ASSIGN(auto hits, search_index(*app, "?!", 2, std::nullopt));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].blockId, "pg_garden");
    for (const auto& hit : hits) EXPECT_EQ(hit.matchType, "vector");
    EXPECT_EQ(service.calls().back().input, "?!");
}

TEST_F(SearchIndex, Limits) {
    // The 25 titles exceed the default limit of 20 through text alone; these pages get no vectors.
    for (int i = 0; i < 25; ++i) insert_page(conn(), "pg_many" + std::to_string(i), "Weekly review " + std::to_string(i));
    for (const std::string& url : {std::string(), service.base_url()}) {
        SCOPED_TRACE(url.empty() ? "full text" : "hybrid");
        auto app = state(url);
        ASSERT_OK_AND_ASSIGN(auto by_default, search_index(*app, "review", std::nullopt, std::nullopt));
        EXPECT_EQ(by_default.size(), 20u);
        ASSERT_OK_AND_ASSIGN(auto three, search_index(*app, "review", 3, std::nullopt));
        EXPECT_EQ(three.size(), 3u);
        // Zero is a real limit and isn't replaced by the default.
        ASSERT_OK_AND_ASSIGN(auto none, search_index(*app, "review", 0, std::nullopt));
        EXPECT_TRUE(none.empty());
    }
}

// The missing database is reported before the service is asked.
TEST_F(SearchIndex, WithoutDatabaseNothingIsAsked) {
    auto app = testing::make_app_state(dir.path(), {}, service.base_url(), 3);
    auto refused = search_index(*app, "garden", std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "database not initialized");
    EXPECT_TRUE(service.calls().empty());
}

// Names are case-sensitive, and an unknown or empty one gives nullopt, the same value that stands
// for no mode in search_index.
TEST(SearchMode, Names) {
    EXPECT_EQ(parse_search_mode("auto"), SearchMode::Auto);
    EXPECT_EQ(parse_search_mode("fts"), SearchMode::Fts);
    EXPECT_EQ(parse_search_mode("hybrid"), SearchMode::Hybrid);
    EXPECT_EQ(parse_search_mode("FTS"), std::nullopt);
    EXPECT_EQ(parse_search_mode(""), std::nullopt);
}

}  // namespace
}  // namespace halvo
