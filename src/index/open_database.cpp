#include "index/open_database.h"

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "dev_log/dev_log.h"
#include "index/attachment_fts_repair.h"
#include "index/migrations.h"
#include "index/statement_journal_vfs.h"
#include "index/title_keys.h"
#include "index/vector_extension.h"

namespace halvo {

namespace {

Result<void> create_parent_folder(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(ec.message()).context("creating db dir " + parent.string());
    return {};
}

constexpr int k_busy_timeout_ms = 5000;

Result<Database> open_connection(const std::filesystem::path& path, uint32_t dimensions) {
    sqlite3* handle = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    // The handle is owned from here on, even when the open failed.
    Database db(handle, dimensions);
    if (rc != SQLITE_OK) return sqlite_error(handle).context("opening db " + path.string());
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, k_busy_timeout_ms);
    // For the statements that fill the title keys (migrations.h); the schema calls none of them.
    TRY(register_title_functions(*handle).context("registering title functions"));
    return db;
}

void ensure_title_keys_or_warn(Database& db) {
    // An index whose keys could not be filled still opens: a row without keys is not found by its
    // title until the next open fills them, and no row is found by a key it no longer has.
    auto ensured = ensure_title_keys(db);
    if (!ensured.ok())
        dev_log_write(LogLevel::Warn, "index", "title_keys_failed", {log_error_field(ensured.error())});
}

void ensure_lookup_indexes_or_warn(Database& db) {
    // A speed-up only: a file whose tables refuse the index still opens and answers, just slower.
    auto created = ensure_lookup_indexes(db);
    if (!created.ok())
        dev_log_write(LogLevel::Warn, "index", "lookup_index_failed", {log_error_field(created.error())});
}

// Reads that cover the whole index (the maintenance scan, backlinks, a full sync's lookups) touch
// pages all over the file. Past SQLite's default page cache of about 2 MB each such page is read
// again on every pass, a pread and a copy each; from a map of the file it is read in place from the
// kernel's page cache. SQLite maps no more than the file holds, so the map follows the index as it
// grows, up to this limit, and pages past it are read as before. The limit bounds address space
// only: mapped pages are the kernel's cached file, not memory of this process's own.
constexpr int64_t k_index_map_limit = int64_t(1) << 30;

void map_index_or_warn(Database& db) {
    // A speed-up only: without the map every read still works, through the page cache.
    auto mapped = db.execute("PRAGMA mmap_size=" + std::to_string(k_index_map_limit));
    if (!mapped.ok()) dev_log_write(LogLevel::Warn, "index", "index_map_failed", {log_error_field(mapped.error())});
}

// A log left as large as it grew would hold its disk space for good: SQLite never shrinks it by
// itself. Without a mutex of its own the connection is ours alone; another process reading the
// file at that moment leaves the log as it is (no wait), for the next open or checkpoint.
void bound_log_or_warn(Database& db, const std::filesystem::path& path) {
    auto limited = db.execute("PRAGMA journal_size_limit=" + std::to_string(k_log_size_limit));
    if (!limited.ok()) dev_log_write(LogLevel::Warn, "index", "log_limit_failed", {log_error_field(limited.error())});
    std::error_code error;
    const auto log_bytes = std::filesystem::file_size(path.string() + "-wal", error);
    if (error || log_bytes <= uintmax_t(k_log_size_limit)) return;
    sqlite3_busy_timeout(db.handle(), 0);
    const int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db.handle(), k_busy_timeout_ms);
    dev_log_write(rc == SQLITE_OK ? LogLevel::Info : LogLevel::Warn, "index", "oversized_log_truncated",
                  {log_field_uint("log_bytes", uint64_t(log_bytes)), log_field_bool("ok", rc == SQLITE_OK)});
}

void repair_attachment_fts_or_warn(Database& db) {
    // A file whose repair fails keeps its old triggers and still opens; the next open tries again.
    auto repaired = repair_attachment_fts_triggers(db);
    if (!repaired.ok())
        dev_log_write(LogLevel::Warn, "index", "attachment_fts_repair_failed", {log_error_field(repaired.error())});
}

// Settings SQLite takes only before it starts. Registering the vector extension starts SQLite, so
// this must come first; a process where SQLite already started keeps its defaults.
// - Memory statistics off: SQLite counts every allocation for them under one process-wide mutex,
//   and nothing here reads them.
// - Statement journals (the undo of one statement inside a transaction; never used for crash
//   recovery) stay in memory up to k_statement_journal_in_memory rather than 64 KiB: deleting and
//   writing one note's rows journals a few hundred KiB, which otherwise goes to a temporary file
//   at every watcher run and every save. A larger journal moves to its file through the statement
//   journal file layer, which SQLite's own could not take past 128 KiB.
constexpr int k_statement_journal_in_memory = 4 << 20;

Result<void> configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, k_statement_journal_in_memory);
    });
    return register_statement_journal_vfs();
}

}  // namespace

Result<Database> open_database(const std::filesystem::path& path, uint32_t dimensions) {
    TRY(create_parent_folder(path));
    TRY(configure_sqlite_once());
    TRY(register_vector_extension());
    Database db = TRY(open_connection(path, dimensions));
    TRY(db.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
    map_index_or_warn(db);
    TRY(migrate_schema(db));
    ensure_title_keys_or_warn(db);
    repair_attachment_fts_or_warn(db);
    ensure_lookup_indexes_or_warn(db);
    bound_log_or_warn(db, path);
    return db;
}

std::optional<Database> open_startup_database(const std::filesystem::path& path, uint32_t dimensions) {
    auto opened = open_database(path, dimensions);
    dev_log_write(LogLevel::Info, "app", "database_opened",
                  {dev_log_path_field("db_path", path), log_field_bool("ok", opened.ok()),
                   log_field_u32("embedding_dimensions", dimensions)});
    if (!opened.ok()) return std::nullopt;
    return std::move(opened).release_value();
}

}  // namespace halvo
