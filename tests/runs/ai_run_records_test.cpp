/*
 * Checks how run and session records are written to and read back from the ai_runs and ai_sessions
 * tables. Each test that touches the database builds its own RunsDatabase, fills it through
 * start_run or the functions under test, then loads the rows again to see what was stored. Raw SQL
 * is used for states those functions are not asked to produce here, such as a blob in a text
 * column or a backdated timestamp.
 */
#include "runs/ai_run_records.h"

#include <gtest/gtest.h>

#include "index/sqlite_connection.h"
#include "runs/runs_fixture.h"

namespace halvo {
namespace {

using testing::RunsDatabase;

// A load has two layers: the result tells whether the query worked, the optional inside it whether
// a row was found. An id with no row is a successful load with an empty optional, not an error.
TEST(AiRunRecords, UnknownIdsLoadAsAbsent) {
    RunsDatabase db;
    auto run = load_ai_run(db.db(), "nope");
    ASSERT_OK(run);
    EXPECT_FALSE(run.value().has_value());
    auto session = load_ai_session(db.db(), "nope");
    ASSERT_OK(session);
    EXPECT_FALSE(session.value().has_value());
}

TEST(AiRunRecords, NullColumnsLoadAsAbsentAndFilledOnesAsText) {
    RunsDatabase db;
    db.start_run("r1", "s1", "claude");
    auto run = load_ai_run(db.db(), "r1");
    ASSERT_OK(run);
    ASSERT_TRUE(run.value().has_value());
    const AiRunRecord& r = *run.value();
    EXPECT_EQ(r.run_id, "r1");
    EXPECT_EQ(r.halvo_session_id, "s1");
    EXPECT_EQ(r.provider_kind, "claude");
    EXPECT_EQ(r.status, "running");
    // These checks test presence, not content: an optional holding an empty string would fail
    // them, so NULL must not be loaded as "".
    EXPECT_FALSE(r.provider_session_id);
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.user_prompt);
    EXPECT_FALSE(r.assistant_response);
    EXPECT_FALSE(r.source_refs_json);
    EXPECT_FALSE(r.completed_at);
    EXPECT_EQ(r.started_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

    // The second run reuses session s1 and brings the id "ps", which the session row checked at
    // the end must hold although r1 started without one.
    db.start_run("r2", "s1", "claude", "ps", "prompt");
    ASSERT_OK(update_ai_run_row(db.db(), "r2", std::nullopt, "failed", std::string("boom"), std::string("reply")));
    auto filled = load_ai_run(db.db(), "r2");
    ASSERT_OK(filled);
    EXPECT_EQ(filled.value()->provider_session_id, "ps");
    EXPECT_EQ(filled.value()->user_prompt, "prompt");
    EXPECT_EQ(filled.value()->error, "boom");
    EXPECT_EQ(filled.value()->assistant_response, "reply");
    EXPECT_TRUE(filled.value()->completed_at.has_value());

    auto session = load_ai_session(db.db(), "s1");
    ASSERT_OK(session);
    ASSERT_TRUE(session.value().has_value());
    EXPECT_EQ(session.value()->provider_kind, "claude");
    EXPECT_EQ(session.value()->provider_session_id, "ps");
}

TEST(AiRunRecords, ColumnOfWrongTypeIsAnError) {
    RunsDatabase db;
    db.start_run("r1", "s1", "claude");
    // SQLite keeps a blob as a blob even in a text column, so X'41' is not turned into the letter
    // A and the reader meets the wrong type.
    ASSERT_OK(execute_statements(db.db(), "UPDATE ai_runs SET status=X'41' WHERE run_id='r1'"));
    auto run = load_ai_run(db.db(), "r1");
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message(), "invalid column type Blob at index: 4, name: status");
}

TEST(AiRunRecords, UpdateCoalescesSessionIdAndReplyButAlwaysReplacesError) {
    RunsDatabase db;
    db.start_run("r1", "s1", "claude", "ps-1");
    ASSERT_OK(update_ai_run_row(db.db(), "r1", std::nullopt, "failed", std::string("e1"), std::string("text")));
    // The same two absent arguments act differently from the absent error: "ps-1" and "text"
    // survive, while "e1" is cleared.
    ASSERT_OK(update_ai_run_row(db.db(), "r1", std::nullopt, "completed", std::nullopt, std::nullopt));
    auto run = load_ai_run(db.db(), "r1").value().value();
    EXPECT_EQ(run.provider_session_id, "ps-1");
    EXPECT_EQ(run.assistant_response, "text");
    EXPECT_EQ(run.status, "completed");
    EXPECT_FALSE(run.error);

    ASSERT_OK(update_ai_run_row(db.db(), "r1", std::string("ps-2"), "completed", std::nullopt, std::string("new")));
    run = load_ai_run(db.db(), "r1").value().value();
    EXPECT_EQ(run.provider_session_id, "ps-2");
    EXPECT_EQ(run.assistant_response, "new");

    // An unknown run: success, nothing written.
    ASSERT_OK(update_ai_run_row(db.db(), "ghost", std::nullopt, "failed", std::nullopt, std::nullopt));
    // Appending '' turns the count into text for the string comparison. The one row is r1, so the
    // update of "ghost" inserted nothing.
    EXPECT_EQ(db.column("SELECT count(*) || '' FROM ai_runs"), "1");
}

TEST(AiRunRecords, UpsertKeepsStoredSessionIdAndReplacesKind) {
    RunsDatabase db;
    ASSERT_OK(upsert_ai_session(db.db(), "s1", "claude", std::string("ps")));
    // Backdating makes the timestamp checks independent of the clock: two upserts within the same
    // second could otherwise leave equal updated_at values.
    ASSERT_OK(execute_statements(db.db(), "UPDATE ai_sessions SET created_at='2000-01-01 00:00:00', updated_at='2000-01-01 00:00:00'"));
    ASSERT_OK(upsert_ai_session(db.db(), "s1", "codex", std::nullopt));
    auto session = load_ai_session(db.db(), "s1").value().value();
    EXPECT_EQ(session.provider_kind, "codex");
    EXPECT_EQ(session.provider_session_id, "ps");
    EXPECT_EQ(session.created_at, "2000-01-01 00:00:00");
    EXPECT_NE(session.updated_at, "2000-01-01 00:00:00");
    ASSERT_OK(upsert_ai_session(db.db(), "s1", "codex", std::string("ps-2")));
    EXPECT_EQ(load_ai_session(db.db(), "s1").value()->provider_session_id, "ps-2");
}

// For a managed kind the halvo session id wins even over a reported one; for a native or unknown
// kind the reported id is passed through, absent or not.
TEST(AiRunRecords, EffectiveProviderSessionId) {
    struct Case {
        const char* kind;
        std::optional<std::string> reported;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"no-such-kind", std::nullopt, std::nullopt},
        {"no-such-kind", "p", "p"},
        {"claude", "p", "p"},                // provider_native
        {"claude", std::nullopt, std::nullopt},
        {"openai-api", "other", "halvo-s"},  // halvo_managed
        {"openai-api", std::nullopt, "halvo-s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(effective_provider_session_id(c.kind, "halvo-s", c.reported), c.want);
    }
}

// The raw insert names a session that has no row. SQLite checks foreign keys only on connections
// that enable them, so this also shows that the test connection does.
TEST(AiRunRecords, RunWithoutSessionFailsOnForeignKey) {
    RunsDatabase db;
    auto result = execute_statements(db.db(),
                                     "INSERT INTO ai_runs (run_id, halvo_session_id, provider_kind, status) "
                                     "VALUES ('r', 'missing', 'claude', 'running')");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace halvo
