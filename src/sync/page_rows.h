// The index rows of one note: removing a page's rows, writing a parsed note's rows, the file rows
// a synchronisation compares against, and the block-id check the parser asks.
//
// A PageRows holds the prepared statements of one synchronisation run, borrowed from the
// connection's statement cache (so later runs skip compiling them), and borrows the connection,
// which must outlive it. Like the connection it is used by one thread at a time, with the
// database lock held by the caller. Database errors come back unchanged.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "index/index_records.h"
#include "index/sqlite_statement.h"
#include "parser/blocks.h"
#include "sync/text_set.h"

struct sqlite3;

namespace halvo {

class PageRows {
public:
    // Prepares the statements. Errors: SQLite's message.
    static Result<PageRows> prepare(sqlite3& db);

    // Deletes the page's vectors (each failure ignored), links, properties and blocks, then the
    // `files` row of `path_text`, in that order. The caller holds a transaction open.
    Result<void> delete_page(std::string_view page_id, std::string_view path_text);

    // Inserts the page block, the other blocks in order, the links (see hold_links), the
    // properties and the `files` row of a parsed note. The page row and each link carry their
    // title keys (title_keys.h). `block_hashes` holds sha256_hex of each
    // block's content, in block order (block_content_hashes). The caller holds a transaction open.
    Result<void> insert_note(const ParsedNote& note, const std::vector<std::string>& block_hashes,
                             std::string_view path_text, std::string_view file_hash);

    // Whether a block of a page other than `page_id` (any page when none) already uses `id`.
    Result<bool> id_used_elsewhere(std::string_view id, const std::optional<std::string>& page_id);

    // For a run into an empty index, which only inserts: from now on id_used_elsewhere answers
    // from the ids of the notes stored so far (note_stored), in memory, instead of asking the
    // index once per id. Same answers: every block in the index is one of those.
    void track_ids_in_memory();
    // Adds a note's block ids once its rows are in (its savepoint released), so a note rolled back
    // leaves nothing behind. Does nothing unless ids are tracked.
    void note_stored(const ParsedNote& note);
    // Ends tracking and frees the ids: id_used_elsewhere asks the index again. A run calls it once
    // its notes are in, before building its indexes needs the memory.
    void stop_tracking_ids() { m_stored_ids.reset(); }

    // For a run into an empty index, which only inserts, in place of resolve_dangling_links at its
    // end: from now on insert_note points each wiki link and block reference at the first page
    // stored (note_stored) with its normalised title, the page of lowest rowid since rowids only
    // grow. A link whose page is not stored yet goes in without one and is kept in memory, by
    // rowid, until resolve_held_links sets it. Same rows as inserting the links note by note and
    // resolve_dangling_links, without a pass that updates half of them, and each link's source
    // block is checked against the blocks its note has just inserted.
    void hold_links();
    // Points the kept links at their pages and ends holding. Errors: SQLite's message.
    Result<void> resolve_held_links();

    // One note's rows change all or nothing: runs `body` in a transaction of its own ("BEGIN
    // DEFERRED" ... "COMMIT"), or, while a batch is open, in a savepoint of the batch. When the
    // body or the commit fails, the note's changes are rolled back and that error returned.
    template <typename Body>
    Result<void> in_transaction(Body&& body) {
        TRY(begin());
        Result<void> done;
        try {
            done = body();
        } catch (...) {
            // An exception (memory exhausted) must not leave half a note in the batch.
            rollback();
            throw;
        }
        if (done.ok()) done = commit();
        if (!done.ok()) rollback();
        return done;
    }

    // A batch holds one transaction over many notes' savepoints, so a run over thousands of notes
    // writes each index page once per batch rather than once per note. A failed note still
    // leaves the batch's other notes in place. Errors: SQLite's message.
    Result<void> begin_batch();
    // Commits the open batch, if any. On failure the batch is rolled back and the error returned.
    Result<void> commit_batch();

    // From the next batch on, each batch drops the full-text insert trigger at its start and, at
    // its end, adds the full-text rows of its new blocks in one statement and restores the trigger
    // (byte for byte, in the same transaction), sparing FTS5 a flush of its pending terms at every
    // insert statement. Only for a run that never deletes or updates a block (the index held no
    // block and no file row when it started). Does nothing when the trigger is not the one the
    // schema makes. Errors: SQLite's message.
    Result<void> defer_full_text();
    bool batch_open() const { return m_batch_open; }

    // For a run into an empty index that writes everything in one batch: drops the secondary
    // indexes of `blocks`, `properties` and `links` inside the open batch, keeping their SQL, so
    // inserts keep up only the primary keys and the blocks' indexes of pages alone (those whose
    // SQL ends "WHERE is_page = 1"). commit_batch runs `before_indexes` (which may then write
    // without keeping them up), then creates them again from that SQL in the same transaction; a
    // batch rolled back (or a crash) leaves them as they were. Errors: SQLite's message.
    Result<void> drop_secondary_indexes(std::function<Result<void>()> before_indexes);

    sqlite3& connection() const { return *m_db; }

private:
    struct Statements;
    explicit PageRows(sqlite3& db, std::shared_ptr<Statements> statements);

    Result<void> begin();
    Result<void> commit();
    void rollback();
    Result<void> restore_secondary_indexes();

    sqlite3* m_db;
    std::shared_ptr<Statements> m_statements;
    bool m_batch_open = false;
    std::optional<std::string> m_insert_trigger_sql;  // set while full-text rows are deferred
    std::vector<std::string> m_dropped_index_sql;
    std::function<Result<void>()> m_before_indexes;
    int64_t m_batch_last_rowid = 0;
    std::optional<TextSet> m_stored_ids;
    // A link inserted before its page was stored; its key lives in HeldLinks::texts.
    struct HeldLink {
        int64_t rowid = 0;
        std::string_view target_key;  // link_target_key of its target
    };
    struct HeldLinks {
        std::unordered_map<std::string, std::string> page_by_title;  // normalised title: first page stored
        // Chunks that never move or grow past their reserve, so views into them stay valid.
        std::deque<std::string> texts;
        std::deque<HeldLink> pending;        // of the notes stored, in rowid order (no copy as it grows)
        std::vector<HeldLink> note_pending;  // of the note being inserted
        std::string_view keep(std::string_view text);
    };
    std::optional<HeldLinks> m_held_links;
};

// Every `files` row keyed by its file_path. The first error is returned.
Result<std::unordered_map<std::string, FileRecord>> load_file_rows(sqlite3& db);

// True when `blocks` and `files` hold no row. Errors: SQLite's message.
Result<bool> index_is_empty(sqlite3& db);

// The `files` row of exactly `path_text`, or none.
Result<std::optional<FileRecord>> file_row_by_path(sqlite3& db, std::string_view path_text);

// Answers the parser's used-id question from the index: an id is free when no block of another
// page holds it (and it is not the page's own id). One indexed lookup per candidate. A database
// error grants the id (so the parser's drawing ends) and is kept for the caller to return.
class IndexBlockIdClaims final : public BlockIdClaims {
public:
    IndexBlockIdClaims(PageRows& rows, std::optional<std::string> page_id)
        : m_rows(rows), m_page_id(std::move(page_id)) {}
    bool claim(std::string_view id) override;
    // The first database error met, if any.
    const std::optional<Error>& error() const { return m_error; }

private:
    PageRows& m_rows;
    std::optional<std::string> m_page_id;
    std::optional<Error> m_error;
};

}  // namespace halvo
