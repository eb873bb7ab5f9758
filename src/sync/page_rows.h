// The index rows of one note: removing a page's rows, writing a parsed note's rows, the file rows
// a synchronisation compares against, and the block-id check the parser asks.
//
// A PageRows holds the prepared statements of one synchronisation run and borrows the connection,
// which must outlive it. Like the connection it is used by one thread at a time, with the
// database lock held by the caller. Database errors come back unchanged.
#pragma once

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

struct sqlite3;

namespace halvo {

class PageRows {
public:
    // Prepares the statements. Errors: SQLite's message.
    static Result<PageRows> prepare(sqlite3& db);

    // Deletes the page's vectors (each failure ignored), links, properties and blocks, then the
    // `files` row of `path_text`, in that order. The caller holds a transaction open.
    Result<void> delete_page(std::string_view page_id, std::string_view path_text);

    // Inserts the page block, the other blocks in order, the links, the properties and the
    // `files` row of a parsed note. `block_hashes` holds sha256_hex of each block's content, in
    // block order (block_content_hashes). The caller holds a transaction open.
    Result<void> insert_note(const ParsedNote& note, const std::vector<std::string>& block_hashes,
                             std::string_view path_text, std::string_view file_hash);

    // Whether a block of a page other than `page_id` (any page when none) already uses `id`.
    Result<bool> id_used_elsewhere(std::string_view id, const std::optional<std::string>& page_id);

    // One note's rows change all or nothing: runs `body` in a transaction of its own ("BEGIN
    // DEFERRED" ... "COMMIT"), or, while a batch is open, in a savepoint of the batch. When the
    // body or the commit fails, the note's changes are rolled back and that error returned.
    template <typename Body>
    Result<void> in_transaction(Body&& body) {
        TRY(begin());
        Result<void> done = body();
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
    bool batch_open() const { return m_batch_open; }

    sqlite3& connection() const { return *m_db; }

private:
    struct Statements;
    explicit PageRows(sqlite3& db, std::shared_ptr<Statements> statements);

    Result<void> begin();
    Result<void> commit();
    void rollback();

    sqlite3* m_db;
    std::shared_ptr<Statements> m_statements;
    bool m_batch_open = false;
};

// Every `files` row keyed by its file_path. The first error is returned.
Result<std::unordered_map<std::string, FileRecord>> load_file_rows(sqlite3& db);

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
