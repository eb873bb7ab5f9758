/*
 * Decodes SQLite rows into records and strings by column position. The row readers decode the row
 * a statement stands on, the step functions advance it and return an empty optional at the end,
 * and the collectors loop until then. TRY leaves at the first error, so no partly filled record or
 * list reaches a caller. The position lives in the statement, so two loops over one statement take
 * rows from each other.
 */
#include "index/index_records.h"

namespace halvo {

namespace {

// The column order must match the indexes in file_record_from_row. It ends at the table name so
// that a WHERE clause can be appended.
constexpr std::string_view k_file_columns = "SELECT file_path,page_id,content_hash,synced_at FROM files";

}  // namespace

Result<BlockRecord> block_record_from_row(const Statement& row) {
    BlockRecord record;
    record.id = TRY(row.text(0));
    record.page_id = TRY(row.text(1));
    record.parent_id = TRY(row.optional_text(2));
    record.content = TRY(row.text(3));
    record.content_hash = TRY(row.text(4));
    record.block_type = TRY(row.text(5));
    record.depth = TRY(row.integer(6));
    record.position = TRY(row.integer(7));
    // Any other integer, 2 for example, reads as false rather than as an error.
    record.is_page = TRY(row.integer(8)) == 1;
    record.created_at = TRY(row.text(9));
    record.updated_at = TRY(row.text(10));
    return record;
}

Result<FileRecord> file_record_from_row(const Statement& row) {
    FileRecord record;
    record.file_path = TRY(row.text(0));
    record.page_id = TRY(row.text(1));
    record.content_hash = TRY(row.text(2));
    record.synced_at = TRY(row.text(3));
    return record;
}

Result<BlockRows> query_block_rows(Statement& statement, const std::vector<SqlValue>& parameters) {
    // SQLite refuses new bindings on a statement still in mid-run, so the rewind comes before the
    // bind.
    statement.reset();
    TRY(statement.bind_all(parameters));
    return BlockRows{&statement};
}

Result<std::optional<BlockRecord>> next_block_record(BlockRows& rows) {
    if (!TRY(rows.statement->step())) return std::optional<BlockRecord>();
    return std::optional<BlockRecord>(TRY(block_record_from_row(*rows.statement)));
}

Result<std::vector<BlockRecord>> collect_block_records(Statement& statement, const std::vector<SqlValue>& parameters) {
    BlockRows rows = TRY(query_block_rows(statement, parameters));
    std::vector<BlockRecord> records;
    while (auto record = TRY(next_block_record(rows))) records.push_back(std::move(*record));
    return records;
}

Result<std::vector<FileRecord>> load_file_records(Database& db) {
    auto statement = TRY(db.prepare(k_file_columns));
    std::vector<FileRecord> records;
    while (TRY(statement.step())) records.push_back(TRY(file_record_from_row(statement)));
    return records;
}

Result<std::optional<FileRecord>> file_record_by_path(Database& db, std::string_view file_path) {
    auto statement = TRY(db.prepare(std::string(k_file_columns) + " WHERE file_path=?1"));
    TRY(statement.bind(1, std::string(file_path)));
    // Only the first match is read; a further row with the same path would go unnoticed.
    if (!TRY(statement.step())) return std::optional<FileRecord>();
    return std::optional<FileRecord>(TRY(file_record_from_row(statement)));
}

Result<std::optional<std::string>> next_string_row(Statement& statement) {
    if (!TRY(statement.step())) return std::optional<std::string>();
    return std::optional<std::string>(TRY(statement.text(0)));
}

// Unlike collect_block_records, this neither rewinds nor binds: the caller does both beforehand,
// and rows already stepped past are left out.
Result<std::vector<std::string>> collect_string_rows(Statement& statement) {
    std::vector<std::string> values;
    while (auto value = TRY(next_string_row(statement))) values.push_back(std::move(*value));
    return values;
}

}  // namespace halvo
