// The connection settings of a full sync or rebuild, held for the length of the run and put back
// after it (for this connection only):
// - cache_size k_run_cache_kib: a run over thousands of notes inserts at random places in every
//   index keyed by an id; with the default cache of about 2 MB each batch spills dirty pages to
//   the write-ahead log and reads them back. Pages are allocated only as used and freed after.
// - temp_store MEMORY: every savepoint and multi-row insert keeps a statement journal of the pages
//   it touches; in a temporary file that is gigabytes of writes over a large vault. That journal
//   only undoes a statement or savepoint of this connection and never serves crash recovery, so
//   memory changes no guarantee. Changing temp_store drops the connection's temporary tables and
//   triggers, so a connection that has any keeps its setting.
//
// Construct outside any transaction: SQLite refuses a temp_store change inside one. A setting that
// cannot be changed is left as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace halvo {

class RunPragma {
public:
    RunPragma(sqlite3& db, std::string name, int64_t value);
    ~RunPragma();
    RunPragma(const RunPragma&) = delete;
    RunPragma& operator=(const RunPragma&) = delete;

private:
    sqlite3& m_db;
    std::string m_name;
    std::optional<int64_t> m_previous;
};

struct RunSettings {
    explicit RunSettings(sqlite3& db);

    // Negative: a size in KiB rather than in pages.
    static constexpr int64_t k_run_cache_kib = -131072;
    static constexpr int64_t k_memory = 2;

    RunPragma cache;
    std::optional<RunPragma> temp;
};

}  // namespace halvo
