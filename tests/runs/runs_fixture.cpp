/*
 * Sets up a real index database in a temporary folder, either as a bare SQLite handle or inside an
 * AppState, and gives tests short ways to insert a running run and to read one value as text.
 */
#include "runs/runs_fixture.h"

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "runs/ai_run_records.h"

namespace halvo::testing {

namespace {

Database open_or_abort(const std::filesystem::path& path) {
    auto opened = open_database(path, 8);
    if (!opened.ok()) {
        // An ASSERT macro needs a void function, so the failure is recorded by hand and the
        // process ends, as there is no database to return.
        ADD_FAILURE() << opened.error().to_string();
        std::abort();
    }
    return std::move(opened).release_value();
}

}  // namespace

void start_run(sqlite3& db, const std::string& run_id, const std::string& session_id, const std::string& provider_kind,
               std::optional<std::string> provider_session_id, std::optional<std::string> user_prompt) {
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_OK(upsert_ai_session(db, session_id, provider_kind, provider_session_id));
    auto statement = prepare_statement(db,
                                       "INSERT INTO ai_runs (run_id, halvo_session_id, provider_kind, provider_session_id, "
                                       "status, user_prompt) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_OK(statement);
    ASSERT_OK(statement->bind_all({run_id, session_id, provider_kind, text_or_null(provider_session_id),
                                   std::string("running"), text_or_null(user_prompt)}));
    ASSERT_OK(statement->run());
}

std::string query_text(sqlite3& db, const std::string& sql) {
    auto statement = prepare_statement(db, sql);
    // Failures become text, so the comparison in a test fails and shows the reason.
    if (!statement.ok()) return "error: " + statement.error().to_string();
    auto row = statement->step();
    if (!row.ok()) return "error: " + row.error().to_string();
    if (!row.value()) return "no row";
    auto value = statement->optional_text(0);
    if (!value.ok()) return "error: " + value.error().to_string();
    return value.value().value_or("NULL");
}

// Member order matters: the folder exists before the path is built, and it is destroyed last,
// after the database.
RunsDatabase::RunsDatabase() : m_path(m_dir / "index.db") { m_db.emplace(open_or_abort(m_path)); }

RunsAppState::RunsAppState(bool compact_replies) {
    HalvoConfig config = default_config();
    config.ui.compactAssistantReplies = compact_replies;
    Database db = open_or_abort(m_dir / "index.db");
    // The connection takes the handle over from `db`, which gives it up through release().
    m_state = std::make_unique<AppState>(m_dir / ".halvo.json", m_dir.path(), DbConnection(db.release()), std::move(config));
}

void RunsAppState::start_run(const std::string& run_id, const std::string& session_id, const std::string& provider_kind,
                             std::optional<std::string> provider_session_id) {
    auto done = m_state->with_db([&](sqlite3& db) -> Result<void> {
        // The qualified name is needed because the member function hides the free one.
        testing::start_run(db, run_id, session_id, provider_kind, provider_session_id);
        return {};
    });
    ASSERT_OK(done);
}

std::string RunsAppState::column(const std::string& sql) {
    auto value = m_state->with_db([&](sqlite3& db) -> Result<std::string> { return query_text(db, sql); });
    return value.ok() ? value.value() : "error: " + value.error().to_string();
}

}  // namespace halvo::testing
