/*
 * Lets watcher tests run without real delays: the code under test waits on a clock that a test
 * moves by hand, and the events it sends are recorded. The index under test sits in one SQLite
 * file; its rows are compared with those of a second database, filled by a first synchronisation
 * of the same vault folder. Waiting for the two to agree is driven by the recorded events, with a
 * time limit as the fallback.
 */
#include "watcher/watcher_test_support.h"

#include <algorithm>

#include <sqlite3.h>

#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "sync/sync_fixture.h"
#include "sync/vault_sync.h"
#include "sync/vault_sync_context.h"

namespace halvo::testing {

namespace fs = std::filesystem;

WatchClock::time_point FakeWatchClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

// Call with `lock` held; signal.wait() releases it while sleeping. The wait has no predicate, so
// it can return before the deadline, on another notification or a spurious wake-up, and the caller
// must check its own state and the time again.
void FakeWatchClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, time_point deadline) {
    uint64_t id = 0;
    {
        // Checking the time and registering under one lock: advance() either sees this waiter or
        // has already moved the time that is checked here.
        std::lock_guard guard(m_mutex);
        if (m_now >= deadline) return;
        id = m_next_id++;
        m_waiters.push_back({id, lock.mutex(), &signal, deadline});
    }
    m_waiters_changed.notify_all();
    signal.wait(lock);
    std::lock_guard guard(m_mutex);
    // Found by id, since other waiters may have come or gone during the wait and shifted the
    // positions.
    std::erase_if(m_waiters, [id](const Waiter& waiter) { return waiter.id == id; });
}

void FakeWatchClock::advance(std::chrono::milliseconds by) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard guard(m_mutex);
        m_now += by;
        // Copied so that m_mutex is released before a waiter's mutex is taken: wait_until() locks
        // them in the opposite order, and holding both here could deadlock. The copies hold raw
        // pointers, so a waiter's mutex and signal must outlive this call.
        waiters = m_waiters;
    }
    // Notified under the waiter's own mutex, so a waiter between its check and its wait cannot
    // miss it.
    for (const auto& waiter : waiters) {
        std::lock_guard guard(*waiter.mutex);
        waiter.signal->notify_all();
    }
}

// Called before advance(), this confirms that the other thread has registered its wait. The
// deadline must match exactly.
bool FakeWatchClock::wait_for_waiter(time_point deadline) {
    std::unique_lock lock(m_mutex);
    return m_waiters_changed.wait_for(lock, k_generous, [&] {
        return std::any_of(m_waiters.begin(), m_waiters.end(),
                           [&](const Waiter& waiter) { return waiter.deadline == deadline; });
    });
}

size_t RecordingEmitter::count(std::string_view line) const {
    auto all = events.items();
    return size_t(std::count(all.begin(), all.end(), line));
}

DbConnection open_test_connection(const fs::path& db_path) {
    // open_database creates and migrates the file and registers the vector extension for every
    // later connection of the process.
    auto created = open_database(db_path, 4);
    if (!created.ok()) throw std::runtime_error(created.error().to_string());
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    // Wrapped before rc is checked, because SQLite usually hands back a handle even when opening
    // fails, and that handle still has to be closed.
    DbConnection connection(handle);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(handle));
    // SQLite keeps both settings per connection, not in the file, so this second connection needs
    // its own. A locked database is retried for up to 5 seconds.
    auto configured = execute_statements(*handle, "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;");
    if (!configured.ok()) throw std::runtime_error(configured.error().to_string());
    return connection;
}

WatchedApp::WatchedApp(TestLayout layout) : m_vault(temp / "vault"), m_layout(layout) {
    fs::create_directories(m_vault);
    // config() reads m_vault and m_layout, which the initialiser list has already set.
    state = std::make_shared<AppState>(temp / ".halvo.json", temp.path(), open_test_connection(temp / "index.db"),
                                       config());
    emitter = std::make_shared<RecordingEmitter>();
    app = std::make_shared<AppHandle>(emitter, std::make_shared<TaskPool>(1));
    app->states().manage(state);
}

HalvoConfig WatchedApp::config() const {
    HalvoConfig config;
    config.notesDir = m_vault.string();
    config.dbPath = (temp / "index.db").string();
    // Stated, not detected: a vault with notes at its root would be detected as preserve_existing.
    const auto mode = m_layout == TestLayout::Managed ? VaultLayoutOwnership::HalvoManaged
                                                      : VaultLayoutOwnership::PreserveExisting;
    config.ui.vaultLayoutPreferences.push_back({m_vault.string(), mode, DailyNoteFormat::Auto});
    return config;
}

namespace {

std::vector<std::string> full_shape(sqlite3& db) {
    auto shape = index_shape(db);
    for (auto& row : rows_of(db, "SELECT file_path, content_hash FROM files")) shape.push_back("file " + row);
    // Sorted because the query above gives no order, and two databases filled in different orders
    // must still compare equal.
    std::sort(shape.begin(), shape.end());
    return shape;
}

std::vector<std::string> title_rows(sqlite3& db) {
    return rows_of(db, "SELECT f.file_path, b.content FROM files f JOIN blocks b ON b.id = f.page_id ORDER BY 1, 2");
}

}  // namespace

std::vector<std::string> WatchedApp::shape() const {
    auto shape = state->with_db([](sqlite3& db) -> Result<std::vector<std::string>> { return full_shape(db); });
    // This text differs from the failure texts of fresh_rows(), so two failures cannot pass as
    // matching indexes.
    return shape.ok() ? shape.value() : std::vector<std::string>{"no database"};
}

std::vector<std::string> WatchedApp::fresh_shape() const { return fresh_rows(full_shape); }

std::vector<std::string> WatchedApp::titles() const {
    auto rows = state->with_db([](sqlite3& db) -> Result<std::vector<std::string>> { return title_rows(db); });
    return rows.ok() ? rows.value() : std::vector<std::string>{"no database"};
}

std::vector<std::string> WatchedApp::fresh_titles() const { return fresh_rows(title_rows); }

std::vector<std::string> WatchedApp::fresh_rows(const std::function<std::vector<std::string>(sqlite3&)>& rows) const {
    const fs::path path = temp / "fresh.db";
    // Leftovers of an earlier call, the write-ahead log included, would make this something other
    // than a first synchronisation. Removing a file that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    auto fresh = open_database(path, 4);
    if (!fresh.ok()) return {"fresh database: " + fresh.error().to_string()};
    std::vector<PageToEmbed> ignored;
    auto synced = sync_vault(resolve_vault_sync_context(m_vault, config()), *fresh->handle(), ignored);
    if (!synced.ok()) return {"fresh sync: " + synced.error().to_string()};
    return rows(*fresh->handle());
}

bool WatchedApp::wait_for(const std::function<bool()>& condition) const {
    const auto until = std::chrono::steady_clock::now() + k_generous;
    for (;;) {
        // Counted before the condition is checked. If 3 events were seen and a fourth arrives
        // during the check, wait_beyond(3) returns at once instead of missing it.
        size_t seen = emitter->events.items().size();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        emitter->events.wait_beyond(seen, until);
    }
}

bool WatchedApp::wait_until_in_step() const {
    // Each check synchronises the vault into a new database, so files changed during the wait are
    // taken into account.
    return wait_for([this] { return shape() == fresh_shape(); });
}

std::vector<std::string> WatchedApp::indexed_files() const {
    auto files = state->with_db([](sqlite3& db) -> Result<std::vector<std::string>> {
        return rows_of(db, "SELECT file_path FROM files ORDER BY file_path");
    });
    std::vector<std::string> out;
    if (!files.ok()) return out;
    for (const auto& path : files.value()) out.push_back(fs::path(path).lexically_relative(temp.path()).string());
    return out;
}

}  // namespace halvo::testing
