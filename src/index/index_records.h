// Records read back from the index (`blocks` and `files` rows), the outcome of a synchronisation,
// and the shared row readers and queries that produce them.
//
// Every function takes a statement or connection whose use the caller serialises (the application
// holds its database lock around them). Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/database.h"
#include "index/sqlite_statement.h"

namespace halvo {

// One row of `blocks`. Block queries select its columns in this order:
// "id,page_id,parent_id,content,content_hash,block_type,depth,position,is_page,created_at,updated_at".
struct BlockRecord {
    std::string id;
    std::string page_id;
    std::optional<std::string> parent_id;  // none for a NULL column
    std::string content;
    std::string content_hash;
    std::string block_type;
    int64_t depth = 0;
    int64_t position = 0;
    bool is_page = false;  // true exactly when the column holds 1
    std::string created_at;
    std::string updated_at;
    bool operator==(const BlockRecord&) const = default;
};

// One row of `files`, columns "file_path,page_id,content_hash,synced_at".
struct FileRecord {
    std::string file_path;
    std::string page_id;
    std::string content_hash;
    std::string synced_at;
    bool operator==(const FileRecord&) const = default;
};

// One file whose synchronisation failed: its path as text (invalid UTF-8 replaced by U+FFFD) and the
// error's outermost message.
struct SyncError {
    std::string file_path;
    std::string error;
    bool operator==(const SyncError&) const = default;
};

// The outcome of one synchronisation run (and of an embedding fill).
struct SyncResult {
    uint32_t added = 0;
    uint32_t updated = 0;
    uint32_t removed = 0;
    std::vector<SyncError> errors;
    uint64_t duration_ms = 0;
    bool operator==(const SyncResult&) const = default;
};

// Reads the current row as a BlockRecord (columns 0 to 10). A NULL or mistyped column other than
// `parent_id`, or text that is not UTF-8, is an error naming the column's index and name.
Result<BlockRecord> block_record_from_row(const Statement& row);

// Reads the current row as a FileRecord (columns 0 to 3, all text).
Result<FileRecord> file_record_from_row(const Statement& row);

// A row iteration over a block query; borrows the statement, which must outlive it.
struct BlockRows {
    Statement* statement;
};

// Rewinds `statement`, binds `parameters` in order (their number must equal the statement's
// parameter count, else an error) and starts the iteration.
Result<BlockRows> query_block_rows(Statement& statement, const std::vector<SqlValue>& parameters);

// The next record, none after the last row, or the first error (a failed step or a bad column).
Result<std::optional<BlockRecord>> next_block_record(BlockRows& rows);

// All records of query_block_rows in row order. The first error is returned and the records read
// so far are dropped.
Result<std::vector<BlockRecord>> collect_block_records(Statement& statement, const std::vector<SqlValue>& parameters);

// Every `files` row, in the order SQLite returns them. The first error is returned.
Result<std::vector<FileRecord>> load_file_records(Database& db);

// The `files` row whose file_path is exactly `file_path`, or none when there is none.
Result<std::optional<FileRecord>> file_record_by_path(Database& db, std::string_view file_path);

// One step of a query with one text column: column 0 of the next row, or none when the rows are
// done. A failed step, or a column that is not text (NULL included), is an error.
Result<std::optional<std::string>> next_string_row(Statement& statement);

// Every value of a one-text-column query, in row order; the first error is returned and nothing
// collected so far.
Result<std::vector<std::string>> collect_string_rows(Statement& statement);

}  // namespace halvo
