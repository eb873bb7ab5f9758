// Statements on a borrowed connection: the form the shared application connection comes in
// (AppState hands out `sqlite3&` under its database lock), next to Database's owned one.
//
// The caller serialises every use of the connection and keeps it open while a statement lives.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/sqlite_statement.h"

struct sqlite3;

namespace halvo {

// Prepares one statement. Error: SQLite's message.
Result<Statement> prepare_statement(sqlite3& db, std::string_view sql);

// Runs one or more statements with no parameters. Error: SQLite's message.
Result<void> execute_statements(sqlite3& db, std::string_view sql);

// Prepares one statement, binds `values` to its parameters in order and runs it to the end.
// Error: SQLite's message, or bind_all's when the number of values differs.
Result<void> run_statement(sqlite3& db, std::string_view sql, const std::vector<SqlValue>& values);

// Runs `body` between "BEGIN DEFERRED" and "COMMIT". When the body or the commit fails, the
// transaction is rolled back and that error returned; the body's writes are then undone.
Result<void> run_in_transaction(sqlite3& db, const std::function<Result<void>()>& body);

}  // namespace halvo
