/*
 * Compiles and runs SQL on a connection the caller owns, with run_statement and run_in_transaction
 * built on the two simpler functions.
 */
#include "index/sqlite_connection.h"

#include <string>

#include <sqlite3.h>

namespace halvo {

Result<Statement> prepare_statement(sqlite3& db, std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    // No tail pointer is asked for, so text after the first statement is ignored.
    int rc = sqlite3_prepare_v2(&db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return sqlite_error(&db);
    }
    // Empty or comment-only text compiles without error to a null statement.
    if (!statement) return Error("no SQL statement in text");
    return Statement(&db, statement);
}

Result<void> execute_statements(sqlite3& db, std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(&db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error error(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return error;
}

Result<void> run_statement(sqlite3& db, std::string_view sql, const std::vector<SqlValue>& values) {
    Statement statement = TRY(prepare_statement(db, sql));
    TRY(statement.bind_all(values));
    return statement.run();
}

Result<void> run_in_transaction(sqlite3& db, const std::function<Result<void>()>& body) {
    TRY(execute_statements(db, "BEGIN DEFERRED"));
    Result<void> done;
    try {
        done = body();
    } catch (...) {
        (void)execute_statements(db, "ROLLBACK");
        throw;
    }
    if (done.ok()) done = execute_statements(db, "COMMIT");
    // Some errors make SQLite roll back by itself, which turns autocommit on again, and a second
    // ROLLBACK would then fail. A commit refused as busy leaves the transaction open, so it is
    // ended here.
    if (!done.ok() && !sqlite3_get_autocommit(&db)) (void)execute_statements(db, "ROLLBACK");
    return done;
}

}  // namespace halvo
