// A full run's connection settings: in force for the run, put back after it, and a connection's
// temporary tables never dropped for them.
#include <filesystem>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "index/sqlite_connection.h"
#include "sync/run_settings.h"
#include "sync/sync_fixture.h"

namespace halvo::testing {
namespace {

class RunSettingsTest : public SyncFixture {
protected:
    int64_t pragma(const std::string& name) {
        auto query = prepare_statement(db(), "PRAGMA " + name);
        EXPECT_TRUE(query.ok() && query.value().step().ok());
        int64_t value = query.value().integer(0).value_or(-1);
        query.value().reset();
        return value;
    }
};

TEST_F(RunSettingsTest, HoldForTheRunAndArePutBackAfter) {
    struct Case {
        const char* name;
        bool temporary_table;
        int64_t temp_store_in_run;
    };
    for (const Case& c : {Case{"plain connection", false, RunSettings::k_memory},
                          Case{"connection with a temporary table", true, 0}}) {
        SCOPED_TRACE(c.name);
        if (c.temporary_table) {
            ASSERT_TRUE(execute_statements(db(), "CREATE TEMP TABLE kept(x)").ok());
        }
        const int64_t cache_before = pragma("cache_size");
        const int64_t temp_before = pragma("temp_store");
        {
            RunSettings settings(db());
            EXPECT_EQ(pragma("cache_size"), RunSettings::k_run_cache_kib);
            EXPECT_EQ(pragma("temp_store"), c.temp_store_in_run);
        }
        EXPECT_EQ(pragma("cache_size"), cache_before);
        EXPECT_EQ(pragma("temp_store"), temp_before);
        if (c.temporary_table) {
            EXPECT_TRUE(execute_statements(db(), "INSERT INTO temp.kept VALUES (1)").ok());
        }
    }
}

// The checkpoint a commit would run waits until the held scope ends and checkpoint_database runs
// it, unless the log would pass half the index; truncate_log then leaves no log behind; the
// automatic checkpoint is back afterwards.
TEST_F(RunSettingsTest, AHeldCheckpointRunsOnlyWhenAskedOrPastItsBoundAndComesBack) {
    const std::string file = sqlite3_db_filename(&db(), "main");
    const std::string log = file + "-wal";
    const auto write_pages = [&](int rows) {
        ASSERT_TRUE(execute_statements(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                                 std::to_string(rows) + ") INSERT INTO filler SELECT randomblob(3000) FROM n")
                        .ok());
    };
    // An index of some 500 pages: the hold's bound is half of it.
    ASSERT_TRUE(execute_statements(db(), "PRAGMA wal_autocheckpoint=8; CREATE TABLE filler(x)").ok());
    write_pages(400);
    (void)execute_statements(db(), "PRAGMA wal_checkpoint(TRUNCATE)");
    const auto database_bytes = [&] { return std::filesystem::file_size(file); };
    {
        HeldCheckpoint held(db());
        EXPECT_EQ(pragma("wal_autocheckpoint"), 0);
        const auto before = database_bytes();
        write_pages(40);
        EXPECT_TRUE(held.checkpoint_due());
        EXPECT_EQ(database_bytes(), before) << "no checkpoint inside the held scope within its bound";
    }
    EXPECT_EQ(pragma("wal_autocheckpoint"), 8);
    auto before = database_bytes();
    checkpoint_database(file);
    EXPECT_GT(database_bytes(), before + 40 * 3000) << "the held checkpoint copied the log";
    EXPECT_GT(std::filesystem::file_size(log), 0u);
    truncate_log(db());
    EXPECT_EQ(std::filesystem::file_size(log), 0u) << "the log truncated";

    {
        HeldCheckpoint large(db());
        before = database_bytes();
        write_pages(400);
        EXPECT_GT(database_bytes(), before + 400 * 3000) << "a commit past half the index checkpoints";
        write_pages(1);
        EXPECT_TRUE(large.checkpoint_due()) << "a small last commit into the large log the run made";
    }
    {
        HeldCheckpoint quiet(db());
        EXPECT_FALSE(quiet.checkpoint_due()) << "nothing committed";
    }
    ASSERT_TRUE(execute_statements(db(), "PRAGMA wal_autocheckpoint=0").ok());
    {
        HeldCheckpoint off(db());
        write_pages(40);
        EXPECT_FALSE(off.checkpoint_due()) << "a connection without automatic checkpoints keeps none";
    }
    EXPECT_EQ(pragma("wal_autocheckpoint"), 0);
}

// A run into an empty index writes through a rollback journal only while it has the file to
// itself, and leaves the connection as it found it either way.
TEST_F(RunSettingsTest, ARunJournalLeavesTheLogOnlyWhenNoOtherConnectionHasTheFile) {
    const auto text = [&](const std::string& sql) {
        auto query = prepare_statement(db(), sql);
        EXPECT_TRUE(query.ok() && query.value().step().ok());
        std::string value = query.value().text(0).value_or("");
        query.value().reset();
        return value;
    };
    const std::string file = sqlite3_db_filename(&db(), "main");
    const int64_t synchronous = pragma("synchronous");
    ASSERT_EQ(text("PRAGMA journal_mode"), "wal");
    {
        RunJournal journal(db());
        EXPECT_TRUE(journal.rollback_journal());
        EXPECT_EQ(text("PRAGMA journal_mode"), "delete");
        EXPECT_EQ(pragma("synchronous"), RunJournal::k_full);
        ASSERT_TRUE(execute_statements(db(), "BEGIN; CREATE TABLE filler(x); INSERT INTO filler VALUES (1); COMMIT").ok());
    }
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("synchronous"), synchronous);
    EXPECT_EQ(pragma("busy_timeout"), 5000);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_TRUE(execute_statements(*other, "SELECT count(*) FROM filler").ok());
    // Waiting for the other connection would hang the test.
    sqlite3_busy_timeout(&db(), 24 * 3600 * 1000);
    {
        RunJournal journal(db());
        EXPECT_FALSE(journal.rollback_journal());
        EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(pragma("synchronous"), synchronous);
    }
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("busy_timeout"), 24 * 3600 * 1000);
    sqlite3_close_v2(other);
}

}  // namespace
}  // namespace halvo::testing
