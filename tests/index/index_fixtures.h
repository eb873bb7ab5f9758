// Helpers shared by the index tests: old-version database files built by running the ladder up to a
// version, and the health checks every migrated file must pass.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "index/database.h"

namespace halvo::testing {

// A connection as open_database makes it, but without migrating: vec0 registered, foreign keys on.
Result<Database> open_unmigrated(const std::filesystem::path& path, uint32_t dimensions);

// A file at `version`: steps 1 to `version` of the ladder applied, nothing else.
Result<Database> database_at_version(const std::filesystem::path& path, uint32_t version, uint32_t dimensions);

// The rows of a query with one column, each read as text (NULL as "NULL").
std::vector<std::string> query_column(Database& db, const std::string& sql);
// The single integer a query answers.
int64_t query_integer(Database& db, const std::string& sql);

// "ok" from PRAGMA integrity_check (also through a connection of its own that has none of the
// program's SQL functions, when the database is a file), no rows from foreign_key_check, and FTS5 'integrity-check' (against
// the content table) clean on every full-text table that exists. Failures are added to the test.
void expect_healthy(Database& db);

// The width `blocks_vec` was created with, read from its CREATE statement; 0 when missing.
uint32_t vector_table_width(Database& db);

}  // namespace halvo::testing
