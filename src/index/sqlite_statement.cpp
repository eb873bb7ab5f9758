/*
 * Wraps a prepared SQLite statement and turns SQLite's result codes into error values. Values are
 * bound first, then step moves to a row, and only then do the column reads have something to
 * return. The reads check the column's type before fetching it, because SQLite would otherwise
 * convert silently, for instance the text "abc" to the number 0. The optional reads handle NULL
 * themselves and pass other values to the strict ones.
 */
#include "index/sqlite_statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/utf8.h"

namespace halvo {

namespace {

std::string_view type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

}  // namespace

// SQLite keeps only the message of the latest call, so this must run before anything else uses the
// connection. A null connection is what opening yields when SQLite cannot allocate one.
Error sqlite_error(sqlite3* db) {
    if (!db) return Error("out of memory");
    return Error(sqlite3_errmsg(db));
}

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Statement::Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) {}

// Binding fails on a statement that has been stepped and not reset. Text and blobs are bound as
// SQLITE_TRANSIENT, so SQLite takes its own copy and the caller's value may go away at once.
Result<void> Statement::bind(int index, const SqlValue& value) {
    sqlite3_stmt* s = handle();
    int rc = std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return sqlite3_bind_null(s, index);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return sqlite3_bind_int64(s, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(s, index, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return sqlite3_bind_text64(s, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                return sqlite3_bind_blob64(s, index, v.data(), v.size(), SQLITE_TRANSIENT);
            }
        },
        value);
    if (rc != SQLITE_OK) return sqlite_error(m_db);
    return {};
}

Result<void> Statement::bind_all(const std::vector<SqlValue>& values) {
    // The count is SQLite's largest parameter index, so a statement using ?1 twice and ?2 once
    // expects two values.
    int expected = parameter_count();
    if (static_cast<size_t>(expected) != values.size())
        return Error(fmt::format("wrong number of parameters: expected {}, got {}", expected, values.size()));
    for (size_t i = 0; i < values.size(); ++i) TRY(bind(static_cast<int>(i) + 1, values[i]));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(handle());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(m_db);
}

Result<void> Statement::run() {
    while (TRY(step())) {
    }
    return {};
}

// The code sqlite3_reset returns repeats the last step's failure, which step has already reported,
// so it is not checked.
void Statement::reset() { sqlite3_reset(handle()); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(handle()); }

int Statement::column_count() const { return sqlite3_column_count(handle()); }

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(handle(), column);
    return name ? name : "";
}

Error Statement::type_error(int column, int actual_type) const {
    return Error(fmt::format("invalid column type {} at index: {}, name: {}", type_name(actual_type), column,
                             column_name(column)));
}

Result<std::string> Statement::text(int column) const { return std::string(TRY(text_view(column))); }

Result<std::string_view> Statement::text_view(int column) const {
    int type = sqlite3_column_type(handle(), column);
    if (type != SQLITE_TEXT) return type_error(column, type);
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle(), column));
    // The length is read after the text, so it counts the UTF-8 bytes just fetched, and a NUL
    // inside the value does not cut it short.
    std::string_view value(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(handle(), column)));
    if (!is_valid_utf8(value))
        return Error(fmt::format("invalid UTF-8 text at index: {}, name: {}", column, column_name(column)));
    return value;
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
    if (sqlite3_column_type(handle(), column) == SQLITE_NULL) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(column)));
}

Result<int64_t> Statement::integer(int column) const {
    int type = sqlite3_column_type(handle(), column);
    // A Real is refused even when it is whole: 2.0 is an error, not 2.
    if (type != SQLITE_INTEGER) return type_error(column, type);
    return static_cast<int64_t>(sqlite3_column_int64(handle(), column));
}

Result<std::optional<int64_t>> Statement::optional_integer(int column) const {
    if (sqlite3_column_type(handle(), column) == SQLITE_NULL) return std::optional<int64_t>();
    return std::optional<int64_t>(TRY(integer(column)));
}

Result<double> Statement::real(int column) const {
    int type = sqlite3_column_type(handle(), column);
    // Integers are accepted and widened, so a stored 3 reads as 3.0; beyond 2^53 the result may be
    // rounded.
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return sqlite3_column_double(handle(), column);
    return type_error(column, type);
}

Result<std::vector<uint8_t>> Statement::blob(int column) const {
    int type = sqlite3_column_type(handle(), column);
    if (type != SQLITE_BLOB) return type_error(column, type);
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(handle(), column));
    size_t size = static_cast<size_t>(sqlite3_column_bytes(handle(), column));
    // SQLite returns a null pointer for an empty blob; with size 0 the range is still valid and
    // gives an empty vector.
    return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace halvo
