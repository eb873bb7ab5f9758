/*
 * Checks the shared application state: its database slot, its configuration record and menu flags
 * behind locks, and the saving of the configuration to disk. A save needs a held update lock,
 * writes the file first and puts the record in force after that, so a failed write leaves the
 * record as it was. The update call wraps this in a read, change and write under the lock, which
 * keeps parallel changes from overwriting each other. The last tests look at the lock file itself,
 * as another process would meet it.
 */
#include "state/app_state.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config/config_json.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Opens or creates a real database file. A failed open is reported with EXPECT because ASSERT
// cannot be used in a function that returns a value, and SQLite usually hands back a handle even
// then, so it is wrapped in either case.
DbConnection open_real_database(const fs::path& path) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    return DbConnection(raw);
}

// The operation handed to with_db in these tests. It fails with SQLite's own text if table t does
// not exist.
Result<int> count_rows(sqlite3& db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(&db, "SELECT count(*) FROM t", -1, &stmt, nullptr) != SQLITE_OK) return Error(sqlite3_errmsg(&db));
    // The column is read before the statement is finalized, since its value belongs to the
    // statement. -1 stands for a step that gave no row.
    int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
}

TEST(AppState, DatabaseOperationsWaitForAnOpenDatabase) {
    TempDir dir;
    AppState state(dir / ".halvo.json", dir.path(), nullptr, default_config());
    EXPECT_FALSE(state.has_db());
    // With no connection installed the operation is not run, and the caller gets an error instead
    // of a null database.
    auto none = state.with_db(count_rows);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "database not initialized");

    DbConnection first = open_real_database(dir / "a.db");
    ASSERT_EQ(sqlite3_exec(first.get(), "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_OK(state.install_db(std::move(first)));
    EXPECT_TRUE(state.has_db());
    ASSERT_OK_AND_ASSIGN(int rows, state.with_db(count_rows));
    EXPECT_EQ(rows, 1);

    // A newly installed connection replaces the old one for every later operation.
    DbConnection second = open_real_database(dir / "b.db");
    // This table has no rows while the first database has one, so a count of 0 shows which
    // connection answered.
    ASSERT_EQ(sqlite3_exec(second.get(), "CREATE TABLE t(x);", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_OK(state.install_db(std::move(second)));
    ASSERT_OK_AND_ASSIGN(int after, state.with_db(count_rows));
    EXPECT_EQ(after, 0);
}

TEST(AppState, StartsWithGivenConfigAndMenuStateAllFalse) {
    HalvoConfig config = default_config();
    // One value differs from the defaults, so a state that ignored the given record would be
    // noticed.
    config.ui.runInTray = true;
    AppState state("/data/.halvo.json", "/data", nullptr, config);
    EXPECT_EQ(state.config_path, fs::path("/data/.halvo.json"));
    EXPECT_EQ(state.app_data_dir, fs::path("/data"));
    ASSERT_OK_AND_ASSIGN(auto copy, state.copy_config());
    EXPECT_EQ(copy, config);
    ASSERT_OK_AND_ASSIGN(auto menu, state.menu_state.copy());
    EXPECT_EQ(menu, AppMenuState{});
}

TEST(AppState, AFailureUnderALockPoisonsIt) {
    AppState state("/data/.halvo.json", "/data", nullptr, default_config());
    // The exception must reach the caller and also mark the lock, because the callback has already
    // changed a flag and the data may be half updated.
    EXPECT_THROW((void)state.menu_state.with([](AppMenuState& m) {
        m.mainReady = true;
        throw std::runtime_error("failed while holding the lock");
    }),
                 std::runtime_error);
    EXPECT_TRUE(state.menu_state.is_poisoned());
    auto refused = state.menu_state.copy();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), k_poisoned_lock_text);
    // A reader that treats a poisoned lock as "all false" can still decide so.
    bool saw_poison = state.menu_state.with_even_if_poisoned([](AppMenuState&, bool poisoned) { return poisoned; });
    EXPECT_TRUE(saw_poison);
    // The other locks are independent.
    EXPECT_OK(state.copy_config());
    // The ordinary "not initialized" error shows that the database lock itself was not poisoned.
    EXPECT_EQ(state.with_db(count_rows).error().message(), "database not initialized");
}

TEST(SaveConfig, WritesTheFileThenPutsTheRecordInForce) {
    TempDir dir;
    // Neither folder exists yet; they have to be created on the way to the saved file.
    fs::path data = dir / "not" / "yet";
    AppState state(data / ".halvo.json", data, nullptr, default_config());
    // Not in normal form on purpose: the file gets the normal form, the state the record as given.
    HalvoConfig changed = default_config();
    changed.providers.clear();
    changed.ui.theme = "light";
    // The caller takes the update lock first and passes it in; save_config does not take it by
    // itself.
    ASSERT_OK_AND_ASSIGN(auto held, ConfigUpdateLock::acquire(state.config_path));
    ASSERT_OK(save_config(state, changed, held));
    ASSERT_OK_AND_ASSIGN(auto in_force, state.copy_config());
    EXPECT_EQ(in_force, changed);
    // The expected text is built from the normalized record, while the check above compares the
    // record in force with the unnormalized one.
    EXPECT_EQ(read_file(data / ".halvo.json"), write_config_pretty(normalize_config(changed)));
}

TEST(SaveConfig, AFailedWriteChangesNothing) {
    TempDir dir;
    write_file(dir / "file", "x");
    {
        // The parent of the config path is a regular file, so nothing can be created below it and
        // the system answers "Not a directory".
        AppState state(dir / "file" / ".halvo.json", dir / "file", nullptr, default_config());
        HalvoConfig changed = default_config();
        changed.notesDir = "/elsewhere";
        // The lock cannot create its folder either: the save's text is checked through a lock
        // taken on a path that can be created.
        fs::create_directories(dir / "ok");
        ASSERT_OK_AND_ASSIGN(auto held, ConfigUpdateLock::acquire(dir / "ok" / ".halvo.json"));
        auto r = save_config(state, changed, held);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Not a directory");
        EXPECT_EQ(state.copy_config().value(), default_config());
    }
    {
        // A non-empty directory sits where the config file belongs. The temporary file can be
        // written beside it, but the rename over it fails, which tests the last step of the write.
        fs::create_directories(dir / "cfg" / ".halvo.json" / "inside");
        AppState state(dir / "cfg" / ".halvo.json", dir / "cfg", nullptr, default_config());
        HalvoConfig changed = default_config();
        changed.notesDir = "/elsewhere";
        ASSERT_OK_AND_ASSIGN(auto held, ConfigUpdateLock::acquire(state.config_path));
        auto r = save_config(state, changed, held);
        ASSERT_FALSE(r.ok());
        // The temporary file's name varies from run to run, so its changing part is replaced by
        // "*" before comparing.
        EXPECT_EQ(testing::blank_temp_names(r.error().message()),
                  "renaming " + (dir / "cfg" / ".halvo.*.tmp").string() + " -> " + (dir / "cfg" / ".halvo.json").string());
        EXPECT_EQ(state.copy_config().value(), default_config());
    }
}

TEST(UpdateConfig, ConcurrentUpdatesLoseNoChangeAndFileMatchesRecord) {
    TempDir dir;
    AppState state(dir / ".halvo.json", dir.path(), nullptr, default_config());
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&state, t] {
            for (int i = 0; i < 5; ++i) {
                auto updated = update_config(state, [&](HalvoConfig& c) -> Result<void> {
                    // Appends one letter to what the previous update left, thread 2 adding "c" for
                    // example. If two threads started from the same old record, one letter would
                    // be lost.
                    c.ui.lastSeenChangelogVersion = c.ui.lastSeenChangelogVersion.value_or("") + char('a' + t);
                    c.notesDir = "/vault-" + std::to_string(t) + "-" + std::to_string(i);
                    return {};
                });
                EXPECT_OK(updated);
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_OK_AND_ASSIGN(auto in_force, state.copy_config());
    // 6 threads with 5 updates each must leave 30 letters, in whatever order they came.
    EXPECT_EQ(in_force.ui.lastSeenChangelogVersion.value_or("").size(), 30u);
    ASSERT_OK_AND_ASSIGN(auto on_disk, load_config(dir / ".halvo.json"));
    // notesDir differs in each update, so this also fails if the file and the record were left by
    // different updates.
    EXPECT_EQ(on_disk, in_force);
}

TEST(UpdateConfig, ErrorsAndNoChangesWriteNothing) {
    TempDir dir;
    AppState state(dir / ".halvo.json", dir.path(), nullptr, default_config());
    // The callback edits its record before it fails; that edit has to be thrown away along with
    // the error.
    auto refused = update_config(state, [](HalvoConfig& c) -> Result<void> {
        c.notesDir = "/changed";
        return Error("no such template").context("checking");
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "checking: no such template");
    // A callback that succeeds without changing anything returns the current record and creates no
    // file.
    ASSERT_OK_AND_ASSIGN(auto same, update_config(state, [](HalvoConfig&) -> Result<void> { return {}; }));
    EXPECT_EQ(same, default_config());
    EXPECT_FALSE(fs::exists(dir / ".halvo.json"));
    EXPECT_EQ(state.copy_config().value(), default_config());
}

TEST(UpdateConfig, ANestedUpdateFailsInsteadOfDeadlocking) {
    TempDir dir;
    AppState state(dir / ".halvo.json", dir.path(), nullptr, default_config());
    auto outer = update_config(state, [&](HalvoConfig&) -> Result<void> {
        // This thread already holds the update lock, so waiting for it would never end. The inner
        // call returns an error instead, and TRY passes it out through the outer update.
        TRY(update_config(state, [](HalvoConfig&) -> Result<void> { return {}; }));
        return {};
    });
    ASSERT_FALSE(outer.ok());
    EXPECT_EQ(outer.error().message(), k_config_update_nested_text);
    // The lock was released on the way out.
    EXPECT_OK(update_config(state, [](HalvoConfig& c) -> Result<void> { c.ui.theme = "light"; return {}; }));
}

TEST(ConfigUpdateLock, AnotherProcessWaitsForTheLockFile) {
    TempDir dir;
    const fs::path config = dir / "data" / ".halvo.json";
    ASSERT_OK_AND_ASSIGN(auto held, ConfigUpdateLock::acquire(config));
    // Opened without O_CREAT, so this succeeds just if acquire has already made the lock file,
    // along with its missing "data" folder.
    int fd = ::open(ConfigUpdateLock::lock_file_path(config).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A second open file description stands for another process: its flock must not get in.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    { auto released = std::move(held); }
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(ConfigUpdateLock, ASymlinkedLockFileIsRefused) {
    TempDir dir;
    write_file(dir / "target", "keep");
    fs::create_symlink(dir / "target", dir / ".halvo.json.lock");
    // Following the link would lock a file somewhere else. The expected text is the system's
    // message for ELOOP, which opening a link with O_NOFOLLOW gives.
    auto refused = ConfigUpdateLock::acquire(dir / ".halvo.json");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "opening " + (dir / ".halvo.json.lock").string() + ": Too many levels of symbolic links");
    EXPECT_EQ(read_file(dir / "target"), "keep");
}

}  // namespace
}  // namespace halvo
