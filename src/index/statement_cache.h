// The prepared-statement cache of a connection: a hot query is compiled once per connection and
// reused by later calls, instead of being prepared and finalized each time.
//
// The cache lives in the connection itself (SQLite's list of its statements); nothing is kept
// beside it, so any connection can use it. Statements are found by their SQL text. Like the
// connection, the cache is used by one thread at a time; the caller serialises every use.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.h"
#include "index/sqlite_statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halvo {

// A statement borrowed from the cache for one use. Going away, it rewinds the statement, clears
// its bindings and leaves it in the cache. Must not outlive the connection.
class CachedStatement {
public:
    explicit CachedStatement(Statement statement);
    ~CachedStatement();
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    Statement& operator*() { return *m_statement; }
    Statement* operator->() { return &*m_statement; }

private:
    std::optional<Statement> m_statement;
};

// The cached statement of this SQL text, prepared and kept on first use. A statement that is
// already borrowed is not handed out twice: a second borrower gets a statement of its own, which
// joins the cache too. Error: SQLite's message.
Result<CachedStatement> prepare_cached(sqlite3& db, std::string_view sql);

// Finalizes every cached statement of the connection; the connection's closer calls it just
// before closing. Statements owned elsewhere are left alone.
void finalize_cached_statements(sqlite3* db);

}  // namespace halvo
