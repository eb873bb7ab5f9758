#include "sync/run_settings.h"

#include <sqlite3.h>

#include <algorithm>

#include "index/sqlite_connection.h"

namespace halvo {

namespace {

// The first column of the first row, with the statement reset at once: a statement left on its
// row keeps a read transaction open, inside which SQLite refuses a temp_store change.
template <typename T>
std::optional<T> single_value(sqlite3& db, const std::string& sql, Result<T> (Statement::*read)(int) const) {
    auto query = prepare_statement(db, sql);
    if (!query.ok()) return std::nullopt;
    auto row = query.value().step();
    if (!row.ok() || !row.value()) return std::nullopt;
    auto value = (query.value().*read)(0);
    query.value().reset();
    if (!value.ok()) return std::nullopt;
    return std::move(value).release_value();
}

std::optional<int64_t> single_integer(sqlite3& db, const std::string& sql) {
    return single_value(db, sql, &Statement::integer);
}

}  // namespace

RunPragma::RunPragma(sqlite3& db, std::string name, int64_t value) : m_db(db), m_name(std::move(name)) {
    auto previous = single_integer(db, "PRAGMA " + m_name);
    if (!previous || *previous == value) return;
    if (!execute_statements(db, "PRAGMA " + m_name + "=" + std::to_string(value)).ok()) return;
    if (single_integer(db, "PRAGMA " + m_name) == value) m_previous = previous;
}

RunPragma::~RunPragma() {
    if (m_previous) (void)execute_statements(m_db, "PRAGMA " + m_name + "=" + std::to_string(*m_previous));
}

RunSettings::RunSettings(sqlite3& db, int64_t cache_kib) : cache(db, "cache_size", cache_kib) {
    if (single_integer(db, "SELECT NOT EXISTS (SELECT 1 FROM temp.sqlite_master)") == 1)
        temp.emplace(db, "temp_store", k_memory);
}

namespace {

std::optional<std::string> single_text(sqlite3& db, const std::string& sql) {
    return single_value(db, sql, &Statement::text);
}

}  // namespace

RunJournal::RunJournal(sqlite3& db) : m_db(db) {
    if (single_text(db, "PRAGMA journal_mode") != "wal") return;
    // Another connection's lock fails the change at once instead of after the busy timeout.
    const auto timeout = single_integer(db, "PRAGMA busy_timeout");
    sqlite3_busy_timeout(&db, 0);
    m_left_log = single_text(db, "PRAGMA journal_mode=DELETE") == "delete";
    sqlite3_busy_timeout(&db, int(timeout.value_or(0)));
    if (m_left_log) m_synchronous.emplace(db, "synchronous", k_full);
}

RunJournal::~RunJournal() {
    m_synchronous.reset();
    if (m_left_log) (void)single_text(m_db, "PRAGMA journal_mode=WAL");
}

HeldCheckpoint::HeldCheckpoint(sqlite3& db) : m_db(db) {
    // The pragma answers 0 when the connection's hook is not SQLite's automatic checkpoint.
    const auto threshold = single_integer(db, "PRAGMA wal_autocheckpoint");
    if (!threshold || *threshold <= 0) return;
    m_threshold = int(*threshold);
    const int64_t page_bytes = single_integer(db, "PRAGMA page_size").value_or(4096);
    const int64_t half_index = single_integer(db, "PRAGMA page_count").value_or(0) / 2;
    m_bound = int(std::clamp<int64_t>(half_index, m_threshold, std::max<int64_t>(m_threshold, k_held_log_bytes / page_bytes)));
    sqlite3_wal_hook(&db, &HeldCheckpoint::on_commit, this);
}

HeldCheckpoint::~HeldCheckpoint() {
    if (m_threshold > 0) sqlite3_wal_autocheckpoint(&m_db, m_threshold);
}

int HeldCheckpoint::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
    auto& held = *static_cast<HeldCheckpoint*>(self);
    // A checkpoint at the bound starts the log over, so the last commit alone may show a small log
    // in a file that a run's earlier commits made large.
    held.m_frames = std::max(held.m_frames, frames);
    // As SQLite's own hook does: a failure leaves the log for the next checkpoint.
    if (frames >= held.m_bound) (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

void checkpoint_database(const std::string& path) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        // A read opens the write-ahead log; until then the new connection would find nothing to copy.
        (void)execute_statements(*handle, "PRAGMA schema_version");
        (void)sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    sqlite3_close_v2(handle);
}

void truncate_log(sqlite3& db) {
    const auto timeout = single_integer(db, "PRAGMA busy_timeout");
    sqlite3_busy_timeout(&db, 0);
    (void)sqlite3_wal_checkpoint_v2(&db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(&db, int(timeout.value_or(0)));
}

}  // namespace halvo
