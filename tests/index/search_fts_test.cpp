/*
 * Checks the path from typed text to ranked full text hits: the text becomes a query expression,
 * the expression runs against the index, and the rows come back as records that can be written as
 * JSON. The string helpers and the JSON form are tested without a database. The search tests share
 * a fixture that builds a fresh index of three pages in a temporary directory.
 */
#include "index/search_fts.h"

#include <gtest/gtest.h>

#include "index/embedding_service_fixture.h"
#include "index/index_fixtures.h"
#include "index/sqlite_connection.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::insert_page;

// Words are lower-cased, quoted, kept once at their first place and joined with OR. One-character
// words count only when there is nothing longer: "a b a" keeps both letters, while "x1 y x1" drops
// y, and "don't" splits into don and t and loses the t. A typed NEAR or OR ends up as a quoted
// word, so it doesn't act as an operator.
TEST(BuildFtsQuery, TokensOfTypedText) {
    struct Case {
        const char* query;
        const char* expression;  // null: no query
    };
    const Case cases[] = {
        {"Hello, World! hello", R"("hello" OR "world")"},
        {"a b a", R"("a" OR "b")"},
        {"A & B & a", R"("a" OR "b")"},
        {"x1 y x1", R"("x1")"},
        {"don't", R"("don")"},
        {"2024-05-01 notes_index", R"("2024" OR "05" OR "01" OR "notes" OR "index")"},
        {"Straße ÉTÉ", R"("straße" OR "été")"},
        {"東京都庁", R"("東京都庁")"},
        {"ⅫⅠ ½x", R"("ⅻⅰ" OR "½x")"},                       // letter and other numbers count
        {"İstanbul", "\"i\xCC\x87stanbul\""},              // full mapping: two characters
        {"ΟΔΟΣ", R"("οδοσ")"},                            // each letter alone: no final sigma
        {"say \"NEAR\" OR (x*) -y ^z", R"("say" OR "near" OR "or")"},
        {"", nullptr},
        {"   ", nullptr},
        {"!!! ???", nullptr},
        {"\xFF\xFE", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto expression = build_fts_query(c.query);
        // The message dereferences the optional only when the check fails, which is when it holds
        // a value.
        if (!c.expression) {
            EXPECT_FALSE(expression.has_value()) << *expression;
        } else {
            ASSERT_TRUE(expression.has_value());
            EXPECT_EQ(*expression, c.expression);
        }
    }
}

TEST(CollapseWhitespace, JoinsPiecesWithOneBlank) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The last literal is split before b because a hex escape takes in every hex digit that
    // follows it, and b is one.
    const Case cases[] = {
        {"  a\n\tb  c ", "a b c"},
        {"", ""},
        {" \n\t ", ""},
        {"one", "one"},
        {"a\xC2\xA0\xE2\x80\x83" "b\xE3\x80\x80", "a b"},  // no-break, em and ideographic spaces
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(collapse_whitespace(c.text), c.want);
    }
}

class SearchBlocksFts : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = testing::open_index(dir.path(), 3);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        db.emplace(std::move(opened).release_value());
        insert_page(conn(), "pg_garden", "Garden plans", {"Plant tomatoes in spring", "Water the garden daily"});
        insert_page(conn(), "pg_cook", "Cooking", {"Tomato soup with basil", "Bread"});
        insert_page(conn(), "pg_trip", "Trip", {"Visit the botanical garden garden garden"});
    }
    // Runs even when SetUp stopped at a failed open, so db may be empty here.
    void TearDown() override {
        if (db) testing::expect_healthy(*db);
    }
    sqlite3& conn() { return *db->handle(); }

    // Members are destroyed in reverse order: the database goes first, then the directory.
    testing::TempDir dir;
    std::optional<Database> db;
};

TEST_F(SearchBlocksFts, BestMatchesFirstWithPageTitles) {
    ASSERT_OK_AND_ASSIGN(auto hits, search_blocks_fts(conn(), "garden", 10));
    ASSERT_EQ(hits.size(), 3u);
    for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].matchType, "fts");
        // bm25 scores are negative and a better match is lower, so best first means ascending.
        EXPECT_LT(hits[i].score, 0);
        if (i > 0) {
            EXPECT_LE(hits[i - 1].score, hits[i].score);
        }
    }
    EXPECT_EQ(hits[0].blockId, "pg_trip_b1");  // three occurrences rank first
    EXPECT_EQ(hits[0].pageTitle, "Trip");
    EXPECT_EQ(hits[0].content, "Visit the botanical garden garden garden");
}

// The words are joined with OR, so pg_garden_b1 matches through tomatoes without holding basil.
// Ids are sorted because this test doesn't fix their rank.
TEST_F(SearchBlocksFts, StemsAndMatchesAnyToken) {
    ASSERT_OK_AND_ASSIGN(auto hits, search_blocks_fts(conn(), "tomatoes, basil!", 10));
    std::vector<std::string> ids;
    for (const auto& hit : hits) ids.push_back(hit.blockId);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"pg_cook_b1", "pg_garden_b1"}));
}

// A title is indexed as a row of its own, whose block id is the page id and whose content is the
// title.
TEST_F(SearchBlocksFts, ATitleMatchIsThePageRow) {
    ASSERT_OK_AND_ASSIGN(auto hits, search_blocks_fts(conn(), "cooking", 10));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].blockId, "pg_cook");
    EXPECT_EQ(hits[0].pageId, "pg_cook");
    EXPECT_EQ(hits[0].content, hits[0].pageTitle);
}

TEST_F(SearchBlocksFts, LimitsAndEmptyQueries) {
    ASSERT_OK_AND_ASSIGN(auto one, search_blocks_fts(conn(), "garden", 1));
    EXPECT_EQ(one.size(), 1u);
    ASSERT_OK_AND_ASSIGN(auto none, search_blocks_fts(conn(), "garden", 0));
    EXPECT_TRUE(none.empty());
    ASSERT_OK_AND_ASSIGN(auto unmatched, search_blocks_fts(conn(), "zebra", 10));
    EXPECT_TRUE(unmatched.empty());
}

TEST_F(SearchBlocksFts, AQueryWithoutTokensNeverTouchesTheDatabase) {
    // With the table gone, an empty success shows that no statement reached it; the second search
    // proves that a real word does fail here.
    ASSERT_OK(execute_statements(conn(), "DROP TABLE blocks_fts"));
    ASSERT_OK_AND_ASSIGN(auto hits, search_blocks_fts(conn(), "?!", 10));
    EXPECT_TRUE(hits.empty());
    auto failed = search_blocks_fts(conn(), "garden", 10);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("blocks_fts"), std::string::npos) << failed.error().message();
    db.reset();  // the dropped table would fail the health check
}

TEST(SearchResultJson, KeysInRecordOrder) {
    SearchResult hit{"blk_1", "pg_1", "Title", "text", -1.5, "fts"};
    EXPECT_EQ(to_json(hit).dump(),
              R"({"blockId":"blk_1","pageId":"pg_1","pageTitle":"Title","content":"text","score":-1.5,"matchType":"fts"})");
}

}  // namespace
}  // namespace halvo
