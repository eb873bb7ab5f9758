#include "index/statement_cache.h"

#include <sqlite3.h>

#include <mutex>
#include <set>
#include <string>

#include "core/cached_statement_marker.h"

namespace halvo {

namespace {

// Statements handed out and not yet given back. A statement's "busy" flag is not enough: a
// borrowed statement that is bound but not yet stepped is not busy.
struct Borrowed {
    std::mutex mutex;
    std::set<sqlite3_stmt*> statements;
};

Borrowed& borrowed() {
    static Borrowed b;
    return b;
}

bool is_cached(sqlite3_stmt* statement) {
    const char* sql = sqlite3_sql(statement);
    return sql && std::string_view(sql).starts_with(k_cached_statement_marker);
}

}  // namespace

CachedStatement::CachedStatement(Statement statement) : m_statement(std::move(statement)) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept : m_statement(std::move(other.m_statement)) {
    other.m_statement.reset();
}

CachedStatement::~CachedStatement() {
    if (!m_statement) return;
    sqlite3_stmt* handle = m_statement->release();
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    std::lock_guard lock(borrowed().mutex);
    borrowed().statements.erase(handle);
}

Result<CachedStatement> prepare_cached(sqlite3& db, std::string_view sql) {
    std::string text = std::string(k_cached_statement_marker) + std::string(sql);
    {
        std::lock_guard lock(borrowed().mutex);
        for (sqlite3_stmt* s = sqlite3_next_stmt(&db, nullptr); s; s = sqlite3_next_stmt(&db, s)) {
            if (text != sqlite3_sql(s) || borrowed().statements.contains(s)) continue;
            borrowed().statements.insert(s);
            return CachedStatement(Statement(&db, s));
        }
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(&db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return sqlite_error(&db);
    }
    if (!statement) return Error("no SQL statement in text");
    std::lock_guard lock(borrowed().mutex);
    borrowed().statements.insert(statement);
    return CachedStatement(Statement(&db, statement));
}

void finalize_cached_statements(sqlite3* db) {
    if (!db) return;
    // Finalizing a statement on a virtual table can finalize the table's own statements with it,
    // the one next in the list among them, so the walk starts again from the head after each.
    for (;;) {
        sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr);
        while (s && !is_cached(s)) s = sqlite3_next_stmt(db, s);
        if (!s) return;
        sqlite3_finalize(s);
    }
}

}  // namespace halvo
