/*
 * Runs prepared statements against a real scratch SQLite database and checks what comes back from
 * typed reads, binding and errors. The fixture opens a new database for each test; a test then
 * prepares SQL on it, binds values where the SQL has placeholders, steps to a row and reads
 * columns by zero-based index. A read is strict about the type stored in the column and reports a
 * mismatch as a failed Result instead of converting silently. Error texts are compared in full, so
 * their wording is part of what callers may rely on.
 */
#include "index/sqlite_statement.h"

#include <gtest/gtest.h>

#include "index/index_fixtures.h"
#include "index/sqlite_connection.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

class StatementTest : public ::testing::Test {
protected:
    // A failed ASSERT_OK leaves m_db empty, but gtest skips the test body after a fatal failure in
    // SetUp, so db() is not reached with nothing in it.
    void SetUp() override {
        auto db = testing::open_unmigrated(m_dir / "scratch.db", 4);
        ASSERT_OK(db);
        m_db.emplace(std::move(db).release_value());
    }
    Database& db() { return *m_db; }

    // Declared before m_db so that it is destroyed after it: the connection closes while its
    // directory object still lives.
    TempDir m_dir;
    std::optional<Database> m_db;
};

TEST_F(StatementTest, TypedReadsOfEachSqlType) {
    // The aliases matter: the error messages below quote them as the column name.
    ASSERT_OK_AND_ASSIGN(Statement row,
                         db().prepare("SELECT NULL AS n, 7 AS i, 2.5 AS r, 'text' AS t, x'0102' AS b, x'ff' AS bad"));
    ASSERT_OK_AND_ASSIGN(bool has_row, row.step());
    ASSERT_TRUE(has_row);

    // The outer star unwraps the Result, and the nullopt inside it stands for SQL NULL. A NULL is
    // thus a successful read here, while plain text(0) and integer(0) fail on it below.
    EXPECT_EQ(*row.optional_text(0), std::nullopt);
    EXPECT_EQ(*row.optional_integer(0), std::nullopt);
    EXPECT_EQ(*row.integer(1), 7);
    EXPECT_EQ(*row.optional_integer(1), std::optional<int64_t>(7));
    EXPECT_EQ(*row.real(2), 2.5);
    // An integer column may be read as a real, 7 becoming 7.0. The other direction is refused:
    // integer(2) on 2.5 is one of the errors below.
    EXPECT_EQ(*row.real(1), 7.0);
    EXPECT_EQ(*row.text(3), "text");
    EXPECT_EQ(*row.blob(4), (std::vector<uint8_t>{1, 2}));

    // Lambdas without captures convert to this plain function pointer. Each one drops the value it
    // reads, so reads with different return types share one signature.
    struct Case { Result<void> (*read)(const Statement&); const char* want; };
    // The optional forms excuse NULL and nothing else: optional_text(4) still fails on a blob.
    // Text is not accepted as a blob either, although SQLite itself would convert it.
    const Case errors[] = {
        {[](const Statement& s) -> Result<void> { TRY(s.text(0)); return {}; }, "invalid column type Null at index: 0, name: n"},
        {[](const Statement& s) -> Result<void> { TRY(s.integer(0)); return {}; }, "invalid column type Null at index: 0, name: n"},
        {[](const Statement& s) -> Result<void> { TRY(s.text(1)); return {}; }, "invalid column type Integer at index: 1, name: i"},
        {[](const Statement& s) -> Result<void> { TRY(s.integer(2)); return {}; }, "invalid column type Real at index: 2, name: r"},
        {[](const Statement& s) -> Result<void> { TRY(s.integer(3)); return {}; }, "invalid column type Text at index: 3, name: t"},
        {[](const Statement& s) -> Result<void> { TRY(s.optional_text(4)); return {}; }, "invalid column type Blob at index: 4, name: b"},
        {[](const Statement& s) -> Result<void> { TRY(s.blob(3)); return {}; }, "invalid column type Text at index: 3, name: t"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.want);
        auto result = c.read(row);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.want);
    }
}

TEST_F(StatementTest, TextMustBeUtf8) {
    // CAST relabels the bytes 61 ff 62 as text without checking them, which is how invalid text
    // can sit in a real database. The byte ff never occurs in UTF-8, while C3 A9 is a valid
    // two-byte character.
    ASSERT_OK_AND_ASSIGN(Statement row, db().prepare("SELECT CAST(x'61ff62' AS TEXT) AS bad, 'caf\xC3\xA9' AS good"));
    ASSERT_TRUE(*row.step());
    auto bad = row.text(0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid UTF-8 text at index: 0, name: bad");
    // The failure belongs to the column, not the row: after column 0 was refused, column 1 still
    // reads.
    EXPECT_EQ(*row.text(1), "caf\xC3\xA9");
}

TEST_F(StatementTest, BindingRoundTrip) {
    // Columns without a declared type have no affinity that converts values, so each value keeps
    // the type it was bound with.
    ASSERT_OK(db().execute("CREATE TABLE t(a, b, c, d, e);"));
    ASSERT_OK_AND_ASSIGN(Statement insert, db().prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)"));
    // The explicit length 11 counts five characters, the NUL and five more. Without it the string
    // would end at the NUL, and the test would not show that text is bound and read by length.
    ASSERT_OK(insert.bind_all({nullptr, int64_t{-3}, 0.25, std::string("it's \0 here", 11), std::vector<uint8_t>{0, 9}}));
    ASSERT_OK(insert.run());
    EXPECT_EQ(db().changes(), 1);

    ASSERT_OK_AND_ASSIGN(Statement select, db().prepare("SELECT a, b, c, d, e FROM t"));
    ASSERT_TRUE(*select.step());
    EXPECT_EQ(*select.optional_text(0), std::nullopt);
    EXPECT_EQ(*select.integer(1), -3);
    EXPECT_EQ(*select.real(2), 0.25);
    EXPECT_EQ(*select.text(3), std::string("it's \0 here", 11));
    EXPECT_EQ(*select.blob(4), (std::vector<uint8_t>{0, 9}));
    EXPECT_FALSE(*select.step());
}

TEST_F(StatementTest, Errors) {
    ASSERT_OK_AND_ASSIGN(Statement two, db().prepare("SELECT ?1, ?2"));
    auto count = two.bind_all({int64_t{1}});
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message(), "wrong number of parameters: expected 2, got 1");

    // SQLite resolves table names while preparing, so this fails before any step.
    auto prepare = db().prepare("SELECT * FROM no_such_table");
    ASSERT_FALSE(prepare.ok());
    EXPECT_EQ(prepare.error().message(), "no such table: no_such_table");

    // The third statement fails, but the first two keep their effect: table u exists and holds 1.
    // The insert below depends on that.
    auto execute = db().execute("CREATE TABLE u(x PRIMARY KEY); INSERT INTO u VALUES (1); INSERT INTO u VALUES (1);");
    ASSERT_FALSE(execute.ok());
    EXPECT_EQ(execute.error().message(), "UNIQUE constraint failed: u.x");

    // Preparing succeeds because the table exists; the duplicate key is noticed when the statement
    // is stepped.
    ASSERT_OK_AND_ASSIGN(Statement insert, db().prepare("INSERT INTO u VALUES (1)"));
    auto step = insert.step();
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(step.error().message(), "UNIQUE constraint failed: u.x");
}

// The one-shot form on a borrowed connection: each failure comes back before anything is written.
TEST_F(StatementTest, RunStatementBindsInOrderAndRunsOnce) {
    sqlite3& connection = *db().handle();
    ASSERT_OK(db().execute("CREATE TABLE v(x PRIMARY KEY, y);"));
    ASSERT_OK(run_statement(connection, "INSERT INTO v VALUES (?1, ?2)", {int64_t{1}, std::string("one")}));
    // Values go by placeholder number, not by position in the text: ?2 is written first here, yet
    // 1 goes to x and NULL to y.
    ASSERT_OK(run_statement(connection, "UPDATE v SET y=?2 WHERE x=?1", {int64_t{1}, nullptr}));
    ASSERT_OK_AND_ASSIGN(Statement select, db().prepare("SELECT x, y FROM v"));
    ASSERT_TRUE(*select.step());
    EXPECT_EQ(*select.integer(0), 1);
    EXPECT_EQ(*select.optional_text(1), std::nullopt);
    EXPECT_FALSE(*select.step());

    struct Case {
        const char* sql;
        std::vector<SqlValue> values;
        const char* error;
    };
    // These run against the single row x=1 left by the statements above. The second case needs
    // that row for its key to collide.
    const Case cases[] = {
        {"INSERT INTO v VALUES (?1, ?2)", {int64_t{2}}, "wrong number of parameters: expected 2, got 1"},
        {"INSERT INTO v VALUES (?1, ?2)", {int64_t{1}, std::string("again")}, "UNIQUE constraint failed: v.x"},
        {"INSERT INTO no_such_table VALUES (?1)", {int64_t{3}}, "no such table: no_such_table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto done = run_statement(connection, c.sql, c.values);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), c.error);
    }
    // Still one row: the short parameter list did not insert a row with key 2 and a missing value.
    ASSERT_OK_AND_ASSIGN(Statement count, db().prepare("SELECT COUNT(*) FROM v"));
    ASSERT_TRUE(*count.step());
    EXPECT_EQ(*count.integer(0), 1);
}

}  // namespace
}  // namespace halvo
