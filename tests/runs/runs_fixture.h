// A real index database file for the run tests: opened and migrated by the index code, with
// helpers that write run and session rows the way the run start does.
#pragma once

#include <optional>
#include <string>

#include "index/database.h"
#include "support/test_support.h"

namespace halvo::testing {

class RunsDatabase {
public:
    RunsDatabase();

    sqlite3& db() { return *m_db->handle(); }
    Database& database() { return *m_db; }
    const std::filesystem::path& path() const { return m_path; }

    // The run start's upsert of the session, then its INSERT of the run as "running".
    void start_run(const std::string& run_id, const std::string& session_id, const std::string& provider_kind,
                   std::optional<std::string> provider_session_id = std::nullopt,
                   std::optional<std::string> user_prompt = std::nullopt);

    // One column of one row, as text ("NULL" for NULL).
    std::string column(const std::string& sql);

private:
    TempDir m_dir;
    std::filesystem::path m_path;
    std::optional<Database> m_db;
};

}  // namespace halvo::testing
