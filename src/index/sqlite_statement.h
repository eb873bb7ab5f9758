// A prepared SQLite statement: binding, stepping and typed column reads.
//
// Column reads are strict: a column whose SQL type is not the one asked for is an error naming the
// column's index and name ("invalid column type Null at index: 2, name: parent_id"); text must be
// valid UTF-8. Errors of SQLite itself carry the connection's error message.
//
// A Statement belongs to the connection that prepared it and must not outlive it. Like the
// connection, it is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halvo {

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, std::vector<uint8_t>>;

// The text, or SQL NULL when it is absent.
inline SqlValue text_or_null(const std::optional<std::string>& value) {
    return value ? SqlValue(*value) : SqlValue(nullptr);
}

// The connection's current error message as an Error ("no such table: x", ...).
Error sqlite_error(sqlite3* db);

class Statement {
public:
    // Takes ownership of a prepared statement of `db`.
    Statement(sqlite3* db, sqlite3_stmt* statement);

    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds one parameter; `index` starts at 1.
    Result<void> bind(int index, const SqlValue& value);
    // Binds every parameter in order. Their number must equal parameter_count(), else an error
    // "wrong number of parameters: expected {n}, got {m}" and nothing is bound.
    Result<void> bind_all(const std::vector<SqlValue>& values);

    // Steps once: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows of interest.
    Result<void> run();
    // Rewinds the statement so it can run again; bindings stay.
    void reset();

    int parameter_count() const;
    int column_count() const;
    std::string column_name(int column) const;

    // Typed reads of the current row's column. NULL is a type error except for the optional forms.
    Result<std::string> text(int column) const;
    // The same text as a view into the row: valid until the statement steps, is reset or is
    // destroyed. For rows read by the hundred thousand, where each copy counts.
    Result<std::string_view> text_view(int column) const;
    Result<std::optional<std::string>> optional_text(int column) const;
    Result<int64_t> integer(int column) const;
    Result<std::optional<int64_t>> optional_integer(int column) const;
    Result<double> real(int column) const;
    Result<std::vector<uint8_t>> blob(int column) const;

    sqlite3_stmt* handle() const { return m_statement.get(); }
    // Gives up ownership of the statement without finalizing it (for the statement cache).
    sqlite3_stmt* release() { return m_statement.release(); }

private:
    Error type_error(int column, int actual_type) const;

    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };

    sqlite3* m_db;
    std::unique_ptr<sqlite3_stmt, Finalizer> m_statement;
};

}  // namespace halvo
