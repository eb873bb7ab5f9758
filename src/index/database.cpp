/*
 * Wraps one SQLite connection: running SQL text, preparing single statements, and closing. SQLite
 * result codes become Result errors here, and the two schema probes are built on prepare(), so
 * they report failures the same way. Closing happens in the unique_ptr's deleter.
 */
#include "index/database.h"

#include <sqlite3.h>

#include "index/statement_cache.h"

namespace halvo {

namespace {

// "x" -> "\"x\"", doubling embedded quotes, so a name can only ever be an identifier.
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// Use the _v2 variant so that statements still alive at shutdown defer the deallocation instead
// of returning SQLITE_BUSY and leaking the connection.
void Database::Closer::operator()(sqlite3* db) const {
    // Cached statements go first: sqlite3_close_v2 keeps the connection allocated until its last
    // statement is finalized.
    finalize_cached_statements(db);
    sqlite3_close_v2(db);
}

Database::Database(sqlite3* db, uint32_t vector_dimensions) : m_db(db), m_vector_dimensions(vector_dimensions) {}

Result<void> Database::execute(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // The message can be null, for instance when memory runs out; the text then comes from the
    // result code.
    Error error(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return error;
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return sqlite_error(handle());
    }
    // SQLite reports success with a null statement for text that is empty or only a comment.
    if (!statement) return Error("no SQL statement in text");
    return Statement(handle(), statement);
}

int64_t Database::changes() const { return sqlite3_changes64(handle()); }

Result<bool> table_exists(Database& db, std::string_view name) {
    auto statement = TRY(db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1"));
    TRY(statement.bind(1, std::string(name)));
    if (!TRY(statement.step())) return false;
    return TRY(statement.integer(0)) > 0;
}

Result<bool> column_exists(Database& db, std::string_view table, std::string_view column) {
    auto statement = TRY(db.prepare("PRAGMA table_info(" + quote_identifier(table) + ")"));
    while (TRY(statement.step())) {
        // Column 1 of table_info is the column's name. An unknown table gives no rows, so the
        // answer is false.
        if (TRY(statement.text(1)) == column) return true;
    }
    return false;
}

}  // namespace halvo
