// The full-text search scores only the rows that can still rank; these tests hold it to the plain
// bm25 statement that ranks every match: same rows, same order, the same scores to the last bit.
#include <memory>
#include <random>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "index/embedding_service_fixture.h"
#include "index/fts_top_rows.h"
#include "index/index_fixtures.h"
#include "index/search_fts.h"
#include "index/sqlite_connection.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::insert_page;

// Ranks every match, then cuts.
constexpr const char* k_reference_query =
    "SELECT b.id AS block_id, b.page_id, pb.content AS page_title, b.content, bm25(blocks_fts) AS score "
    "FROM blocks_fts fts JOIN blocks b ON fts.rowid=b.rowid JOIN blocks pb ON b.page_id=pb.id "
    "WHERE blocks_fts MATCH ?1 ORDER BY score LIMIT ?2";

std::vector<SearchResult> reference_search(sqlite3& db, const std::string& query, int64_t limit) {
    auto expression = build_fts_query(query);
    if (!expression) return {};
    auto statement = prepare_statement(db, k_reference_query);
    EXPECT_TRUE(statement.ok()) << statement.error().to_string();
    EXPECT_OK(statement->bind(1, *expression));
    EXPECT_OK(statement->bind(2, limit));
    auto results = read_search_results(*statement, "fts");
    EXPECT_TRUE(results.ok()) << results.error().to_string();
    return results.ok() ? results.value() : std::vector<SearchResult>{};
}

std::string describe(const std::vector<SearchResult>& hits) {
    std::string out;
    for (const auto& hit : hits) out += hit.blockId + " " + std::to_string(hit.score) + "\n";
    return out;
}

// Three words in most blocks, a long tail of rare ones, stems that meet ("run", "runs",
// "running"), short and long blocks and repeated words, so that scores tie and differ.
std::vector<std::string> corpus_blocks(std::mt19937& rng, size_t count) {
    const char* common[] = {"garden", "river", "ocean", "run", "runs", "running"};
    std::vector<std::string> blocks;
    for (size_t i = 0; i < count; ++i) {
        const size_t words = 2 + rng() % 28;
        std::string text;
        for (size_t w = 0; w < words; ++w) {
            if (w) text += ' ';
            text += rng() % 10 < 7 ? std::string(common[rng() % 6]) : "rare" + std::to_string(rng() % 150);
        }
        blocks.push_back(std::move(text));
    }
    return blocks;
}

class FtsRanking : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = testing::open_index(dir.path(), 3);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        db.emplace(std::move(opened).release_value());
        std::mt19937 rng(11);
        ASSERT_OK(execute_statements(conn(), "BEGIN"));
        for (int page = 0; page < 40; ++page) {
            auto blocks = corpus_blocks(rng, 25);
            // A word that decides every query it is in: a dozen short blocks.
            if (page % 3 == 0) blocks.push_back("zephyr garden");
            insert_page(conn(), "pg_" + std::to_string(page), "Page " + std::to_string(page) + " river", blocks);
        }
        ASSERT_OK(execute_statements(conn(), "COMMIT"));
    }
    void TearDown() override {
        if (db) testing::expect_healthy(*db);
    }
    sqlite3& conn() { return *db->handle(); }

    void expect_same_as_reference(sqlite3& connection, const std::string& query, int64_t limit) {
        SCOPED_TRACE(query + " limit " + std::to_string(limit));
        auto got = search_blocks_fts(connection, query, limit);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        const auto want = reference_search(connection, query, limit);
        EXPECT_EQ(got.value(), want) << "got\n" << describe(got.value()) << "want\n" << describe(want);
    }

    testing::TempDir dir;
    std::optional<Database> db;
};

TEST_F(FtsRanking, SameRowsOrderAndScoresAsRankingEveryMatch) {
    const char* queries[] = {
        "garden",                                   // one common word: every match is scored
        "garden river",                             // common words only
        "garden zephyr river",                      // the rare word decides
        "rare3 rare9 garden river ocean",           // several rare words, then common ones
        "running",                                  // meets "run" and "runs" through the stemmer
        "run runs running",                         // three phrases, one stem
        "rare7",                                    // few matches: fewer than most limits
        "garden rare7 river rare12 ocean rare140 zephyr",
        "page 12",                                  // titles
        "nomatch",                                  // nothing
        "a b",                                      // single letters only
    };
    for (const char* query : queries) {
        for (int64_t limit : {1, 3, 7, 20, 2000}) expect_same_as_reference(conn(), query, limit);
    }
}

TEST_F(FtsRanking, ScoringStopsAtTheRareWordWhenItDecides) {
    const std::vector<std::string> tokens{"garden", "zephyr", "river"};
    ASSERT_OK_AND_ASSIGN(auto ranking, FtsTopRows::start(conn(), tokens, *build_fts_query("garden zephyr river"), false));
    ASSERT_TRUE(ranking.has_value());
    ASSERT_OK(ranking->widen());
    EXPECT_FALSE(ranking->complete());
    EXPECT_EQ(ranking->row_count(), 14u);  // the zephyr blocks only
    ASSERT_OK_AND_ASSIGN(auto fifth, ranking->row(4));
    EXPECT_TRUE(ranking->excludes_better_than(fifth.score));
}

TEST_F(FtsRanking, FollowsChangesOfThisAndOtherConnections) {
    const std::string query = "garden zephyr river ocean";
    expect_same_as_reference(conn(), query, 5);  // fills the kept counts

    insert_page(conn(), "pg_new", "Zephyr", {"zephyr", "zephyr zephyr river", "garden garden"});
    expect_same_as_reference(conn(), query, 5);

    ASSERT_OK_AND_ASSIGN(auto other, testing::open_app_connection(dir.path() / "index.db"));
    ASSERT_OK(execute_statements(*other, "DELETE FROM blocks WHERE content LIKE '%zephyr%' AND rowid % 2 = 0"));
    expect_same_as_reference(conn(), query, 5);
    expect_same_as_reference(*other, query, 5);

    // Inside the caller's own transaction, uncommitted rows count; after the rollback they are gone.
    ASSERT_OK(execute_statements(conn(), "BEGIN"));
    insert_page(conn(), "pg_draft", "Draft", {"zephyr ocean", "zephyr"});
    expect_same_as_reference(conn(), query, 5);
    ASSERT_OK(execute_statements(conn(), "ROLLBACK"));
    expect_same_as_reference(conn(), query, 5);
}

TEST_F(FtsRanking, BlocksWithoutAPageRowAreSkippedAndTheLimitStillFilled) {
    ASSERT_OK(execute_statements(conn(), "PRAGMA foreign_keys=OFF"));
    ASSERT_OK(execute_statements(conn(),
                                 "INSERT INTO blocks(id, page_id, content) VALUES "
                                 "('blk_orphan1', 'pg_gone', 'zephyr zephyr'), ('blk_orphan2', 'pg_gone', 'zephyr')"));
    ASSERT_OK_AND_ASSIGN(auto hits, search_blocks_fts(conn(), "zephyr garden", 5));
    ASSERT_EQ(hits.size(), 5u);
    for (const auto& hit : hits) EXPECT_NE(hit.pageId, "pg_gone");
    expect_same_as_reference(conn(), "zephyr garden", 5);
    ASSERT_OK(execute_statements(conn(), "DELETE FROM blocks WHERE page_id = 'pg_gone'; PRAGMA foreign_keys=ON"));
}

// Every row FtsTopRows ranks for the query over `table` (an FTS5 table of one column), in its
// order and with its scores, must be what bm25() gives.
void expect_ranks_as_bm25(sqlite3& db, const std::string& table, const std::string& query, bool cache_counts) {
    const auto tokens = fts_query_tokens(query);
    const std::string expression = *build_fts_query(query);
    ASSERT_OK_AND_ASSIGN(auto ranking, FtsTopRows::start(db, tokens, expression, cache_counts, table));
    ASSERT_TRUE(ranking.has_value());
    while (!ranking->complete()) ASSERT_OK(ranking->widen());

    ASSERT_OK_AND_ASSIGN(auto reference, prepare_statement(db, "SELECT rowid, bm25(" + table + ") FROM " + table +
                                                                   " WHERE " + table + " MATCH ?1 ORDER BY 2, 1"));
    ASSERT_OK(reference.bind(1, expression));
    size_t i = 0;
    while (true) {
        ASSERT_OK_AND_ASSIGN(bool more, reference.step());
        if (!more) break;
        ASSERT_LT(i, ranking->row_count());
        ASSERT_OK_AND_ASSIGN(auto row, ranking->row(i++));
        EXPECT_EQ(row.rowid, sqlite3_column_int64(reference.handle(), 0));
        EXPECT_EQ(row.score, sqlite3_column_double(reference.handle(), 1)) << "row " << row.rowid;
    }
    EXPECT_EQ(i, ranking->row_count());
}

// With OrderOnly, the first `limit` rows as a caller takes them (widening until no row left out
// could rank) are bm25()'s rows in its order; a score may be a bound, never better than the row's own.
void expect_orders_as_bm25(sqlite3& db, const std::string& table, const std::string& query, size_t limit) {
    SCOPED_TRACE(query + " limit " + std::to_string(limit));
    const auto tokens = fts_query_tokens(query);
    const std::string expression = *build_fts_query(query);
    ASSERT_OK_AND_ASSIGN(auto ranking, FtsTopRows::start(db, tokens, expression, false, table, RowScores::OrderOnly));
    ASSERT_TRUE(ranking.has_value());
    std::vector<ScoredRow> taken;
    do {
        ASSERT_OK(ranking->widen());
        taken.clear();
        for (size_t i = 0; i < ranking->row_count() && taken.size() < limit; ++i) {
            ASSERT_OK_AND_ASSIGN(auto row, ranking->row(i));
            taken.push_back(row);
        }
    } while (!ranking->complete() && !(taken.size() == limit && ranking->excludes_better_than(taken.back().score)));

    ASSERT_OK_AND_ASSIGN(auto reference, prepare_statement(db, "SELECT rowid, bm25(" + table + ") FROM " + table +
                                                                   " WHERE " + table + " MATCH ?1 ORDER BY 2, 1 LIMIT ?2"));
    ASSERT_OK(reference.bind(1, expression));
    ASSERT_OK(reference.bind(2, int64_t(limit)));
    size_t i = 0;
    while (true) {
        ASSERT_OK_AND_ASSIGN(bool more, reference.step());
        if (!more) break;
        ASSERT_LT(i, taken.size());
        EXPECT_EQ(taken[i].rowid, sqlite3_column_int64(reference.handle(), 0)) << "at " << i;
        EXPECT_GE(taken[i].score, sqlite3_column_double(reference.handle(), 1)) << "row " << taken[i].rowid;
        ++i;
    }
    EXPECT_EQ(i, taken.size());
}

// "common" and "often" are in most rows, so they are first left out; rows of many lengths, some
// tied on the other words, need their sizes, their left-out instances, or neither.
TEST(FtsRankingOrderOnly, RowsAndOrderMatchBm25) {
    testing::TempDir dir;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "t.db").c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, sqlite3_close_v2);
    ASSERT_OK(execute_statements(*db, "CREATE VIRTUAL TABLE t USING fts5(body, label)"));
    std::mt19937 rng(5);
    for (int row = 0; row < 300; ++row) {
        std::string body;
        const int words = row % 5 ? 12 : 2 + int(rng() % 40);
        for (int w = 0; w < words; ++w) {
            const unsigned pick = rng() % 100;
            body += pick < 30 ? " common" : pick < 45 ? " often" : pick < 48 ? " mid" : pick < 49 ? " rare" : " pad";
        }
        ASSERT_OK(execute_statements(*db, "INSERT INTO t(body, label) VALUES ('" + body + "', 'part')"));
    }
    const char* queries[] = {"rare common", "mid common often", "rare mid common often", "common often",
                             "rare missingword common"};
    for (const char* query : queries) {
        for (size_t limit : {1, 3, 10, 40, 400}) expect_orders_as_bm25(*db, "t", query, limit);
    }
}

// A phrase's row count decides its idf only below half the table's rows; at and above it the idf is
// bm25's floor. Scores must match bm25() on both sides of that line, for odd and even row counts.
TEST(FtsRankingIdf, ScoresMatchAroundHalfTheRows) {
    struct Case {
        int rows;
        int half_rows;  // rows holding "half"
    };
    const Case cases[] = {{9, 3}, {9, 4}, {9, 5}, {9, 6}, {10, 4}, {10, 5}, {10, 6}, {1, 1}, {2, 1}};
    testing::TempDir dir;
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.half_rows) + " of " + std::to_string(c.rows) + " rows");
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir / ("t" + std::to_string(file++) + ".db")).c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, sqlite3_close_v2);
        ASSERT_OK(execute_statements(*db, "CREATE VIRTUAL TABLE t USING fts5(body)"));
        for (int row = 0; row < c.rows; ++row) {
            std::string body = "filler";
            for (int w = 0; w < row % 3; ++w) body += " filler";
            if (row < c.half_rows) body += row % 2 ? " half" : " half half";
            if (row == c.rows - 1) body += " rare";
            ASSERT_OK(execute_statements(*db, "INSERT INTO t(body) VALUES ('" + body + "')"));
        }
        expect_ranks_as_bm25(*db, "t", "half rare", false);
    }
}

// Counts kept for one table must not answer for another: "garden" is in most blocks but in one
// row of `t` out of many.
TEST_F(FtsRanking, KeptCountsBelongToTheirTable) {
    ASSERT_OK(execute_statements(conn(), "CREATE VIRTUAL TABLE t USING fts5(body)"));
    for (int row = 0; row < 30; ++row) {
        const std::string body = row == 0 ? "garden river" : row % 2 ? "river ocean" : "ocean ocean";
        ASSERT_OK(execute_statements(conn(), "INSERT INTO t(body) VALUES ('" + body + "')"));
    }
    const std::string query = "garden river ocean";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        expect_same_as_reference(conn(), query, 5);  // keeps the blocks' counts
        ASSERT_OK(execute_statements(conn(), "BEGIN"));
        expect_ranks_as_bm25(conn(), "t", query, true);
        ASSERT_OK(execute_statements(conn(), "COMMIT"));
    }
}

// In the caller's own read transaction the phrases are read from the table's stored index, here
// written over many segments of small pages with rows deleted and rewritten; inside a transaction
// holding uncommitted rows they are not stored yet, and must still count.
TEST(FtsRankingStoredIndex, RanksAsBm25WithCommittedAndUncommittedRows) {
    testing::TempDir dir;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "t.db").c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, sqlite3_close_v2);
    ASSERT_OK(execute_statements(*db, "CREATE VIRTUAL TABLE t USING fts5(body, label);"
                                      "INSERT INTO t(t, rank) VALUES('pgsz', 64);"
                                      "INSERT INTO t(t, rank) VALUES('automerge', 0)"));
    std::mt19937 rng(9);
    const auto text = [&] {
        std::string body;
        for (int w = 0, n = 1 + int(rng() % 12); w < n; ++w) {
            const unsigned pick = rng() % 20;
            body += pick < 6 ? " common" : pick < 11 ? " often" : pick < 15 ? " usual" : pick < 17 ? " mid" : pick < 18 ? " rare" : " pad";
        }
        return body;
    };
    int64_t last = 0;
    // Enough rows that the common words are read from the stored index, not walked by FTS5.
    for (int transaction = 0; transaction < 16; ++transaction) {
        ASSERT_OK(execute_statements(*db, "BEGIN"));
        for (int step = 0; step < 80; ++step) {
            const std::string rowid = std::to_string(1 + int64_t(rng() % uint64_t(last + 1)));
            const unsigned pick = rng() % 10;
            if (pick < 6 || last < 10) {
                ASSERT_OK(execute_statements(*db, "INSERT INTO t(rowid, body, label) VALUES (" + std::to_string(++last) +
                                                      ", '" + text() + "', 'part')"));
            } else if (pick < 8) {
                ASSERT_OK(execute_statements(*db, "DELETE FROM t WHERE rowid = " + rowid));
            } else {
                ASSERT_OK(execute_statements(*db, "UPDATE t SET body = '" + text() + "' WHERE rowid = " + rowid));
            }
        }
        ASSERT_OK(execute_statements(*db, "COMMIT"));
        if (transaction % 3 == 1) ASSERT_OK(execute_statements(*db, "INSERT INTO t(t, rank) VALUES('merge', 4)"));
    }
    // Only words in most rows; common words with a rarer one; a single word.
    const char* queries[] = {"common often usual", "common often", "rare common often", "mid usual", "common"};
    ASSERT_OK(execute_statements(*db, "BEGIN"));
    for (const char* query : queries) {
        SCOPED_TRACE(query);
        expect_ranks_as_bm25(*db, "t", query, true);
    }
    // New rows come last, after the first rows any check could compare; then rows go.
    // Rows written one by one stay in FTS5's memory until the commit.
    ASSERT_OK(execute_statements(*db, "COMMIT; BEGIN;"
                                      "INSERT INTO t(body, label) VALUES ('common common often usual', 'part');"
                                      "INSERT INTO t(body, label) VALUES ('often often usual', 'part')"));
    for (const char* query : queries) {
        SCOPED_TRACE(std::string(query) + ", uncommitted rows");
        expect_ranks_as_bm25(*db, "t", query, false);
    }
    ASSERT_OK(execute_statements(*db, "DELETE FROM t WHERE rowid % 5 = 0"));
    for (const char* query : queries) {
        SCOPED_TRACE(std::string(query) + ", uncommitted deletions");
        expect_ranks_as_bm25(*db, "t", query, false);
    }
    ASSERT_OK(execute_statements(*db, "ROLLBACK"));
}

}  // namespace
}  // namespace halvo
