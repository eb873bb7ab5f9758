// The connection settings of a full sync or rebuild, held for the length of the run and put back
// after it (for this connection only):
// - cache_size k_run_cache_kib: a run over thousands of notes inserts at random places in every
//   index keyed by an id; with the default cache of about 2 MB each batch spills dirty pages to
//   the write-ahead log and reads them back. Pages are allocated only as used and freed after.
//   A run into an empty index keeps only the primary keys and the small indexes of pages up while
//   it inserts (its other indexes are built at its end), so k_empty_index_cache_kib holds what
//   it touches, and a first sync of a large vault needs that much less memory at its peak.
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
    // Negative: a size in KiB rather than in pages.
    static constexpr int64_t k_run_cache_kib = -131072;
    static constexpr int64_t k_empty_index_cache_kib = -65536;

    explicit RunSettings(sqlite3& db, int64_t cache_kib = k_run_cache_kib);

    static constexpr int64_t k_memory = 2;

    RunPragma cache;
    std::optional<RunPragma> temp;
};

// For a run into an empty index, held for the length of the run: the database leaves its
// write-ahead log for a rollback journal and goes back to the log afterwards. With the log every
// page of the new index is written twice (into the log, then by the checkpoint into the database);
// a rollback journal keeps only the few pages the empty index had, and the new pages go straight
// into the database. A crash still leaves the empty index: the next open rolls the journal back.
// synchronous is FULL meanwhile (NORMAL is proof against a power cut only with the log). Other
// connections to the file cannot read while the run writes (they can at no point see its rows
// before it commits either way). Leaving the log needs the only connection to the file: when
// another has it open, or anything fails, the run keeps the log, without waiting.
//
// Construct outside any transaction, before the run's first statement.
class RunJournal {
public:
    explicit RunJournal(sqlite3& db);
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Whether the run writes through a rollback journal.
    bool rollback_journal() const { return m_left_log; }

    static constexpr int64_t k_full = 2;

private:
    sqlite3& m_db;
    bool m_left_log = false;
    std::optional<RunPragma> m_synchronous;
};

// Holds back the connection's automatic checkpoint while it lives, so a short write that someone
// waits on (a watcher run, before its `notes_changed`) does not copy the whole write-ahead log
// into the database inside its commit. Going away, it puts the automatic checkpoint back.
// The hold has a bound: a commit that leaves the log at or past half the database's size when the
// hold began (at least SQLite's threshold, at most k_held_log_bytes) checkpoints as SQLite would,
// so a run of any size keeps the log within the index's own size.
// checkpoint_due() tells whether a commit in between reached the threshold, i.e. whether SQLite
// would have checkpointed; the caller then runs checkpoint_database once the waiter is answered,
// and truncate_log once that is done. Does nothing when the connection has no automatic
// checkpoint of SQLite's own.
class HeldCheckpoint {
public:
    explicit HeldCheckpoint(sqlite3& db);
    ~HeldCheckpoint();
    HeldCheckpoint(const HeldCheckpoint&) = delete;
    HeldCheckpoint& operator=(const HeldCheckpoint&) = delete;

    bool checkpoint_due() const { return m_threshold > 0 && m_frames >= m_threshold; }

    static constexpr int64_t k_held_log_bytes = int64_t(64) << 20;

private:
    static int on_commit(void* self, sqlite3* db, const char* schema, int frames);

    sqlite3& m_db;
    int m_threshold = 0;  // pages; 0 when nothing is held
    int m_bound = 0;      // pages of log at which a commit checkpoints all the same
    int m_frames = 0;     // the most in the log after any commit
};

// The passive checkpoint SQLite runs at a commit, from a connection of its own to the database
// file `path`: it copies what it can of the write-ahead log without waiting for, or holding up,
// the connection that wrote it. Failures are ignored; the next checkpoint copies the rest.
void checkpoint_database(const std::string& path);

// Copies what is left of the connection's write-ahead log into the database and truncates the
// log to nothing, without waiting: when another connection reads or writes, the log stays as it
// is (what could be copied is). Run outside any transaction of the connection, after
// checkpoint_database has copied the bulk of the log without holding up its users. Failures
// are ignored; the log is truncated at the next chance (open_database's, or the next run's).
void truncate_log(sqlite3& db);

}  // namespace halvo
