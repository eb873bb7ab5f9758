// A real index database file for the run tests: opened and migrated by the index code, with
// helpers that write run and session rows the way the run start does.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "index/database.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace halvo::testing {

// The run start's upsert of the session, then its INSERT of the run as "running".
void start_run(sqlite3& db, const std::string& run_id, const std::string& session_id, const std::string& provider_kind,
               std::optional<std::string> provider_session_id = std::nullopt,
               std::optional<std::string> user_prompt = std::nullopt);

// One column of the first row, as text ("NULL" for NULL, "no row", or "error: ...").
std::string query_text(sqlite3& db, const std::string& sql);

class RunsDatabase {
public:
    RunsDatabase();

    sqlite3& db() { return *m_db->handle(); }
    const std::filesystem::path& path() const { return m_path; }

    void start_run(const std::string& run_id, const std::string& session_id, const std::string& provider_kind,
                   std::optional<std::string> provider_session_id = std::nullopt,
                   std::optional<std::string> user_prompt = std::nullopt) {
        testing::start_run(db(), run_id, session_id, provider_kind, provider_session_id, user_prompt);
    }
    std::string column(const std::string& sql) { return query_text(db(), sql); }

private:
    TempDir m_dir;
    std::filesystem::path m_path;
    std::optional<Database> m_db;
};

// An AppState whose database is a real migrated index file in a temporary folder.
class RunsAppState {
public:
    explicit RunsAppState(bool compact_replies = false);

    AppState& state() { return *m_state; }
    const std::filesystem::path& dir() const { return m_dir.path(); }

    void start_run(const std::string& run_id, const std::string& session_id, const std::string& provider_kind,
                   std::optional<std::string> provider_session_id = std::nullopt);
    std::string column(const std::string& sql);

private:
    TempDir m_dir;
    std::unique_ptr<AppState> m_state;
};

}  // namespace halvo::testing
