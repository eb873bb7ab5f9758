/*
 * Checks what opening an index database leaves behind, whether the path holds nothing, an older
 * schema, a damaged file or an unfinished log. Cases build their starting file in a fresh
 * temporary folder, run the open on it, then look at the result through SQL or the returned error
 * message. Most tests are tables of cases run by one loop, with the case name or its input as the
 * trace. Expected schema versions come from one shared list, so a new schema step changes that
 * list, and it may also change the column counts in the migration test.
 */
#include "index/open_database.h"

#include <functional>

#include <gtest/gtest.h>

#include "dev_log/dev_log.h"
#include "index/index_fixtures.h"
#include "index/migrations.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::database_at_version;
using testing::expect_healthy;
using testing::query_column;
using testing::query_integer;
using testing::TempDir;
using testing::vector_table_width;

// Kept as strings because query_column hands back text.
const std::vector<std::string> k_all_versions = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};

// The wanted lists put "10" after "9", so the comparison relies on the version column sorting as a
// number.
std::vector<std::string> versions(Database& db) {
    return query_column(db, "SELECT version FROM schema_version ORDER BY version");
}

// A page with one block, so the cases can show stored rows survive the open.
void add_page(Database& db) {
    // These statements also run on a file at schema version 1, so they may name only tables and
    // columns that exist there. title_key is deliberately absent: the migration cases check the
    // value derived for it.
    ASSERT_OK(db.execute("INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_1','pg_1','Alpha','page',1);"
                         "INSERT INTO blocks(id,page_id,parent_id,content) VALUES ('blk_1','pg_1','pg_1','hello world');"
                         "INSERT INTO files(file_path,page_id,content_hash) VALUES ('/v/alpha.md','pg_1','h');"));
}

TEST(OpenDatabase, MigrationCases) {
    struct Case {
        const char* name;
        // Builds the file before open_database runs on it; null for a file that does not exist.
        std::function<void(const fs::path&)> prepare;
        // Width handed to open_database. Files built by at_version were made with width 4, so any
        // other value here tells an old vector table from a new one.
        uint32_t dimensions;
        std::vector<std::string> want_versions;
        // Equals 4 where the prepared file keeps its vector table, and equals `dimensions` where
        // the open has to create one. Version 1 belongs to the second group, since blocks_vec
        // arrives with schema v2.
        uint32_t want_width;
        bool want_page;  // the page added by `prepare` is still there
    };
    // Returns a function that makes a file at `version`, adds the page, then applies `then` to
    // bend the file further. Both arguments are captured by value because the returned function
    // outlives this call.
    auto at_version = [](uint32_t version, std::function<void(Database&)> then = {}) {
        return [version, then](const fs::path& path) {
            auto db = database_at_version(path, version, 4);
            ASSERT_OK(db);
            add_page(*db);
            if (then) then(*db);
        };
    };
    auto drop_vectors = [](Database& db) { ASSERT_OK(db.execute("DROP TABLE blocks_vec;")); };
    const Case cases[] = {
        {"new file", nullptr, 768, k_all_versions, 768, false},
        {"version 1", at_version(1), 16, k_all_versions, 16, true},
        {"version 7 with source columns",
         at_version(7,
                    [](Database& db) {
                        // The file already has these columns although it records version 7. The
                        // later steps have to cope with that, and the attachments count of 12
                        // below would show a column missing or added on top.
                        ASSERT_OK(db.execute("ALTER TABLE attachments ADD COLUMN source_kind TEXT NOT NULL DEFAULT 'document';"
                                             "ALTER TABLE attachments ADD COLUMN source_title TEXT;"
                                             "ALTER TABLE attachments ADD COLUMN source_author TEXT;"));
                    }),
         8, k_all_versions, 4, true},
        {"version 5 with a half-applied version 6",
         at_version(5, [](Database& db) { ASSERT_OK(db.execute("ALTER TABLE ai_runs ADD COLUMN user_prompt TEXT;")); }),
         8, k_all_versions, 4, true},
        {"version 10 without blocks_vec", at_version(10, drop_vectors), 32, k_all_versions, 32, true},
        {"version above 11",
         at_version(11,
                    [&](Database& db) {
                        drop_vectors(db);
                        // A version row higher than the last known step. The open must succeed,
                        // leave that row in place and still recreate the dropped vector table,
                        // here with the requested width of 12.
                        ASSERT_OK(db.execute("INSERT INTO schema_version(version) VALUES (12);"));
                    }),
         12, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, 12, true},
        {"width mismatch", at_version(10), 1536, k_all_versions, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path path = dir / "index.db";
        // An empty std::function is false, so for "new file" nothing exists at the path before the
        // open.
        if (c.prepare) c.prepare(path);
        ASSERT_OK_AND_ASSIGN(Database db, open_database(path, c.dimensions));
        EXPECT_EQ(versions(db), c.want_versions);
        EXPECT_EQ(vector_table_width(db), c.want_width);
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM blocks WHERE id='pg_1'"), c.want_page ? 1 : 0);
        // The column counts are the same for every case, so a file must reach the same table
        // shapes whichever version it started from. A step that adds a column to one of these
        // tables has to raise its number here.
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM pragma_table_info('attachments')"), 12);
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM pragma_table_info('attachment_segments')"), 16);
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM pragma_table_info('attachment_extractions')"), 42);
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM pragma_table_info('ai_runs')"), 11);
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM pragma_table_info('blocks')"), 13);
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM pragma_table_info('links')"), 6);
        if (c.want_page)
            EXPECT_EQ(query_column(db, "SELECT title_key FROM blocks WHERE id='pg_1'"), std::vector<std::string>{"alpha"});
        expect_healthy(db);
    }
}

// Apart from journal_mode, which SQLite stores in the file, these settings belong to the
// connection and are lost when it closes, so each open has to apply them again.
TEST(OpenDatabase, ConnectionSettings) {
    TempDir dir;
    // Neither folder exists yet, so the open must create the whole chain.
    fs::path path = dir / "nested" / "deeper" / "index.db";
    ASSERT_OK_AND_ASSIGN(Database db, open_database(path, 768));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(query_column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(query_column(db, "PRAGMA synchronous"), std::vector<std::string>{"1"});
    EXPECT_EQ(query_column(db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    EXPECT_EQ(query_column(db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
    // 1073741824 bytes is 1 GiB.
    EXPECT_EQ(query_column(db, "PRAGMA mmap_size"), std::vector<std::string>{"1073741824"});
    // This function exists only when the vector extension is loaded on the connection. The exact
    // version is pinned, so upgrading the extension means changing this string.
    EXPECT_EQ(query_column(db, "SELECT vec_version()"), std::vector<std::string>{"v0.1.7"});
}

// A statement inside a transaction keeps the pages it changes in a statement journal, which goes
// to a temporary file past the size kept in memory: a large folder's delete or a re-index in one
// transaction must not fail there.
TEST(OpenDatabase, StatementsWithLargeJournalsInsideATransaction) {
    // About 8 MiB of blocks under one page, so rewriting or deleting them all journals more than that.
    const std::string fill("INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg','pg','Big','page',1);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
                         "INSERT INTO blocks(id,page_id,parent_id,content) "
                         "SELECT 'b' || i, 'pg', 'pg', i || ' ' || hex(randomblob(200)) FROM n;");
    struct Case {
        const char* name;
        const char* sql;
        int64_t want_blocks;
    };
    // The fill makes one page and 20000 blocks, so the rewrite must still count 20001 rows. The
    // delete takes all of those away and leaves just pg2, hence 1.
    const Case cases[] = {
        {"a savepoint rewriting every block",
         "BEGIN; SAVEPOINT s; UPDATE blocks SET content = content || ' edited'; RELEASE s; COMMIT;", 20001},
        {"one statement deleting a page and, by cascade, its blocks",
         "BEGIN; INSERT INTO blocks(id,page_id,content,is_page) VALUES ('pg2','pg2','Other',1);"
         "DELETE FROM blocks WHERE id='pg'; COMMIT;", 1},
    };
    // In SQLite 0 means the compiled-in default and 1 means temporary data goes to files.
    for (const int64_t temp_store : {0, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", temp_store " + std::to_string(temp_store));
            TempDir dir;
            ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 4));
            ASSERT_OK(db.execute(fill));
            // Set after the open, so it replaces whatever choice the open made for this
            // connection.
            ASSERT_OK(db.execute("PRAGMA temp_store=" + std::to_string(temp_store)));
            auto ran = db.execute(c.sql);
            // An EXPECT lets the rollback below run after a failure and close a transaction left
            // half done. After a successful COMMIT no transaction is open and ROLLBACK itself
            // fails, which is why its result is dropped.
            EXPECT_TRUE(ran.ok()) << ran.error().to_string();
            (void)db.execute("ROLLBACK");
            EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM blocks"), c.want_blocks);
            expect_healthy(db);
        }
    }
}

TEST(OpenDatabase, ReopeningIsHarmless) {
    TempDir dir;
    fs::path path = dir / "index.db";
    {
        ASSERT_OK_AND_ASSIGN(Database db, open_database(path, 4));
        add_page(db);
    }
    // `again` stays open while `third` is opened, so the open must also work beside a live
    // connection to the same file.
    ASSERT_OK_AND_ASSIGN(Database again, open_database(path, 4));
    ASSERT_OK_AND_ASSIGN(Database third, open_database(path, 4));
    EXPECT_EQ(versions(third), k_all_versions);
    EXPECT_EQ(query_integer(third, "SELECT COUNT(*) FROM blocks"), 2);
    expect_healthy(third);
}

// Tries both edges of the accepted range, 1 to 8192, and the first value outside each. A refused
// width shows up at schema v2, the step that creates blocks_vec.
TEST(OpenDatabase, VectorWidthLimits) {
    struct Case { uint32_t dimensions; bool want_ok; };
    const Case cases[] = {{1, true}, {8192, true}, {0, false}, {8193, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dimensions);
        TempDir dir;
        auto db = open_database(dir / "index.db", c.dimensions);
        EXPECT_EQ(db.ok(), c.want_ok);
        if (!db.ok()) {
            EXPECT_EQ(db.error().message(), "applying schema v2 (blocks_vec)");
        }
    }
}

TEST(OpenDatabase, Errors) {
    TempDir dir;
    testing::write_file(dir / "plain", "not a folder");
    // This file is past the step that creates blocks_vec, so a width of 0 is met when the missing
    // table is rebuilt, giving a different message from a new file.
    ASSERT_OK(database_at_version(dir / "v10.db", 10, 4)->execute("DROP TABLE blocks_vec;"));
    // A stray table of the next step's name: its index then names a column that is not there.
    ASSERT_OK(database_at_version(dir / "v3.db", 3, 4)->execute("CREATE TABLE attachment_note_links(x);"));
    fs::create_directories(dir / "a-folder.db");
    testing::write_file(dir / "garbage.db", std::string(4096, 'x'));

    struct Case { fs::path path; uint32_t dimensions; std::string want; };
    const Case cases[] = {
        {dir / "plain" / "index.db", 8, "creating db dir " + (dir / "plain").string()},
        {dir / "a-folder.db", 8, "opening db " + (dir / "a-folder.db").string()},
        {dir / "garbage.db", 8, "file is not a database"},
        {dir / "v10.db", 0, "healing missing blocks_vec table"},
        {dir / "v3.db", 8, "applying schema v4 (attachment_note_links)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto db = open_database(c.path, c.dimensions);
        // Fatal, because reading the error below needs a failed result.
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().message(), c.want) << db.error().to_string();
    }
}

TEST(OpenDatabase, StartupOpenIsLogged) {
    TempDir dir;
    auto log = dir / "halvo-dev.log";
    install_dev_log_sink(log, std::fopen(log.c_str(), "a"));
    testing::write_file(dir / "plain", "");

    auto opened = open_startup_database(dir / "index.db", 768);
    EXPECT_TRUE(opened.has_value());
    auto failed = open_startup_database(dir / "plain" / "index.db", 768);
    EXPECT_FALSE(failed.has_value());

    std::string text = testing::read_file(log);
    // The wanted text starts at the space before INFO, leaving the start of the line unchecked,
    // and ends with the newline, so no further field may follow the dimensions.
    for (const auto& want : {" INFO app.database_opened db_path=" + (dir / "index.db").string() +
                                 " ok=true embedding_dimensions=768\n",
                             " INFO app.database_opened db_path=" + (dir / "plain" / "index.db").string() +
                                 " ok=false embedding_dimensions=768\n"}) {
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
}

TEST(OpenDatabase, FailedStepKeepsEarlierSteps) {
    TempDir dir;
    fs::path path = dir / "index.db";
    // Width 0 passes schema v1 and fails at v2. Finding version 1 afterwards shows that each step
    // is committed by itself rather than all of them together.
    ASSERT_FALSE(open_database(path, 0).ok());
    ASSERT_OK_AND_ASSIGN(Database db, testing::open_unmigrated(path, 0));
    EXPECT_EQ(versions(db), std::vector<std::string>{"1"});
}

// A log left behind as large as it grew (by a crash, or by a program that never cut it back) is
// copied into the database and truncated once the index is open; one within the limit is left to
// SQLite, which cuts the file back to the limit whenever the log starts over.
TEST(OpenDatabase, AnOversizedLogLeftBehindIsTruncatedOnOpen) {
    struct Case {
        const char* name;
        int64_t log_bytes;  // at least this much written to the log
        bool want_truncated;
    };
    const Case cases[] = {{"over the limit", k_log_size_limit + (1 << 20), true}, {"within it", 1 << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "index.db";
        const fs::path left = dir / "left.db";
        // Rounds up so the random data alone reaches log_bytes. For 1048576 bytes, 1048576 / 4000
        // + 1 is 263 rows, or 1052000 bytes.
        const int64_t rows = c.log_bytes / 4000 + 1;
        {
            ASSERT_OK_AND_ASSIGN(Database db, open_database(path, 4));
            EXPECT_EQ(query_integer(db, "PRAGMA journal_size_limit"), k_log_size_limit);
            // With automatic checkpoints off, the log keeps growing instead of being copied into
            // the database. The copies are taken while this connection is open, because closing
            // the last one would checkpoint and remove the log.
            ASSERT_OK(db.execute("PRAGMA wal_autocheckpoint=0; CREATE TABLE filler(x); "
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(rows) + ") INSERT INTO filler SELECT randomblob(4000) FROM n"));
            // The files as a crash would leave them: the log not yet copied in.
            for (const char* suffix : {"", "-wal"}) fs::copy_file(path.string() + suffix, left.string() + suffix);
        }
        // Guards the setup: with a smaller log the "over the limit" case would prove nothing.
        ASSERT_GE(int64_t(fs::file_size(left.string() + "-wal")), c.log_bytes);
        ASSERT_OK_AND_ASSIGN(Database db, open_database(left, 4));
        EXPECT_EQ(query_integer(db, "SELECT count(*) FROM filler"), rows);
        // Measured while `db` is still open, since a clean close would delete the log in both
        // cases.
        EXPECT_EQ(fs::file_size(left.string() + "-wal") == 0, c.want_truncated);
        EXPECT_EQ(query_column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
}

}  // namespace
}  // namespace halvo
