#include "sync/run_settings.h"

#include "index/sqlite_connection.h"

namespace halvo {

namespace {

// The first column of the first row, with the statement reset at once: a statement left on its
// row keeps a read transaction open, inside which SQLite refuses a temp_store change.
std::optional<int64_t> single_integer(sqlite3& db, const std::string& sql) {
    auto query = prepare_statement(db, sql);
    if (!query.ok()) return std::nullopt;
    auto row = query.value().step();
    if (!row.ok() || !row.value()) return std::nullopt;
    auto value = query.value().integer(0);
    query.value().reset();
    if (!value.ok()) return std::nullopt;
    return value.value();
}

}  // namespace

RunPragma::RunPragma(sqlite3& db, std::string name, int64_t value) : m_db(db), m_name(std::move(name)) {
    auto previous = single_integer(db, "PRAGMA " + m_name);
    if (!previous || *previous == value) return;
    if (!execute_statements(db, "PRAGMA " + m_name + "=" + std::to_string(value)).ok()) return;
    if (single_integer(db, "PRAGMA " + m_name) == value) m_previous = previous;
}

RunPragma::~RunPragma() {
    if (m_previous) (void)execute_statements(m_db, "PRAGMA " + m_name + "=" + std::to_string(*m_previous));
}

RunSettings::RunSettings(sqlite3& db) : cache(db, "cache_size", k_run_cache_kib) {
    if (single_integer(db, "SELECT NOT EXISTS (SELECT 1 FROM temp.sqlite_master)") == 1)
        temp.emplace(db, "temp_store", k_memory);
}

}  // namespace halvo
