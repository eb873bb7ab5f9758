/*
 * Checks the life of statements lent out by prepare_cached: a returned statement is rewound,
 * stripped of its bindings and lent again for the same SQL, and one still in use is not shared.
 * The tests compare raw handles to tell reuse from a new preparation, and count the statements
 * SQLite itself lists for the connection to see what is kept or finalized.
 */
#include "index/statement_cache.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "index/database.h"
#include "support/test_support.h"

namespace halvo {
namespace {

// The statements the connection holds right now.
int statement_count(sqlite3* db) {
    int n = 0;
    // Passing null asks for the first statement, and null comes back after the last. The walk sees
    // cached statements and those a caller owns alike.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
    return n;
}

class StatementCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir / "cache.db").c_str(), &raw), SQLITE_OK);
        m_db.emplace(raw, 0);
        ASSERT_OK(m_db->execute("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    }
    sqlite3& db() { return *m_db->handle(); }

    testing::TempDir m_dir;
    std::optional<Database> m_db;
};

TEST_F(StatementCacheTest, ReusesOneStatementAndForgetsBindings) {
    sqlite3_stmt* first_handle = nullptr;
    {
        ASSERT_OK_AND_ASSIGN(auto s, prepare_cached(db(), "SELECT count(*) FROM t WHERE v >= ?1"));
        first_handle = s->handle();
        // With 2 bound, the rows 2 and 3 match, hence the count of 2.
        ASSERT_OK(s->bind(1, int64_t{2}));
        ASSERT_OK_AND_ASSIGN(bool row, s->step());
        ASSERT_TRUE(row);
        EXPECT_EQ(s->integer(0).value(), 2);
        // Left mid-result: giving it back must rewind it.
    }
    // The borrower is out of scope, yet the statement still exists: it went back to the cache.
    EXPECT_EQ(statement_count(&db()), 1);
    ASSERT_OK_AND_ASSIGN(auto again, prepare_cached(db(), "SELECT count(*) FROM t WHERE v >= ?1"));
    EXPECT_EQ(again->handle(), first_handle);
    ASSERT_OK_AND_ASSIGN(bool row, again->step());
    ASSERT_TRUE(row);
    EXPECT_EQ(again->integer(0).value(), 0);  // the old binding is gone: NULL matches nothing
}

TEST_F(StatementCacheTest, ABorrowedStatementIsNotHandedOutTwice) {
    // This borrow lasts to the end of the test, so the same SQL asked for below finds its
    // statement taken.
    ASSERT_OK_AND_ASSIGN(auto outer, prepare_cached(db(), "SELECT v FROM t ORDER BY v"));
    ASSERT_OK_AND_ASSIGN(bool row, outer->step());
    ASSERT_TRUE(row);
    {
        ASSERT_OK_AND_ASSIGN(auto inner, prepare_cached(db(), "SELECT v FROM t ORDER BY v"));
        EXPECT_NE(inner->handle(), outer->handle());
        ASSERT_OK(inner->run());
    }
    // The outer walk goes on where it was.
    ASSERT_OK_AND_ASSIGN(row, outer->step());
    ASSERT_TRUE(row);
    EXPECT_EQ(outer->integer(0).value(), 2);
    // Both are still there after inner went out of scope, so the additional statement was not
    // finalized on return.
    EXPECT_EQ(statement_count(&db()), 2);
}

TEST_F(StatementCacheTest, ClosingFinalizesOnlyCachedStatements) {
    { ASSERT_OK(prepare_cached(db(), "SELECT 1")); }
    // Prepared directly on the database, so it belongs to this test and must survive the cleanup
    // of the cache.
    ASSERT_OK_AND_ASSIGN(auto owned, m_db->prepare("SELECT 2"));
    finalize_cached_statements(&db());
    EXPECT_EQ(statement_count(&db()), 1);
    EXPECT_EQ(sqlite3_next_stmt(&db(), nullptr), owned.handle());
}

TEST_F(StatementCacheTest, ErrorsAreSqlites) {
    auto bad = prepare_cached(db(), "SELECT nope FROM t");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "no such column: nope");
    // A failed preparation leaves no statement behind on the connection.
    EXPECT_EQ(statement_count(&db()), 0);
}

}  // namespace
}  // namespace halvo
