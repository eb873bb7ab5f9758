/*
 * Drives finish_ai_run and fail_unfinished_runs against a real database and reads the rows back
 * with plain SQL. Runs start as "running", are completed once, repeatedly or from several threads,
 * and are then checked in ai_runs and, where the provider session id matters, in ai_sessions too.
 * The rules under test are which provider session id is stored, that the first final status
 * stands, and that a failed write leaves no trace.
 */
#include "runs/run_completion.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "index/sqlite_connection.h"
#include "runs/ai_run_records.h"
#include "runs/runs_fixture.h"

namespace halvo {
namespace {

using testing::RunsAppState;
using Opt = std::optional<std::string>;

// `column` goes into the SQL as it is, so it may also be an expression such as "status || ' ' ||
// error". A NULL comes back as the text "NULL".
std::string run_column(RunsAppState& s, const std::string& column, const std::string& run = "r1") {
    return s.column("SELECT " + column + " FROM ai_runs WHERE run_id='" + run + "'");
}
std::string session_column(RunsAppState& s, const std::string& column, const std::string& session = "s1") {
    return s.column("SELECT " + column + " FROM ai_sessions WHERE halvo_session_id='" + session + "'");
}

TEST(FinishAiRun, ProviderSessionIdRule) {
    struct Case {
        const char* name;
        const char* kind;
        Opt stored;    // provider session id of the run when it starts
        Opt reported;  // what the completion reports
        const char* want_run;
        const char* want_session;
    };
    // The provider kind decides the id. A native kind stores the reported id, or keeps the one the
    // run started with when none is reported. A Halvo-managed kind ignores "sidecar-id" and stores
    // the session's own "s1". An unknown kind takes the reported id as it is.
    const Case cases[] = {
        {"native, reported id stored in both", "claude", std::nullopt, "p-new", "p-new", "p-new"},
        {"native, none reported keeps the run's and copies it", "claude", "p-old", std::nullopt, "p-old", "p-old"},
        {"native, none anywhere", "claude", std::nullopt, std::nullopt, "NULL", "NULL"},
        {"halvo managed takes the Halvo session id", "openai-api", std::nullopt, "sidecar-id", "s1", "s1"},
        {"unknown kind passes the reported id", "mystery", std::nullopt, "p", "p", "p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database per case lets each one reuse r1 and s1.
        RunsAppState s;
        s.start_run("r1", "s1", c.kind, c.stored);
        ASSERT_OK(finish_ai_run(s.state(), "r1", c.reported, "completed", std::nullopt, std::string("reply")));
        EXPECT_EQ(run_column(s, "provider_session_id"), c.want_run);
        EXPECT_EQ(session_column(s, "provider_session_id"), c.want_session);
        EXPECT_EQ(run_column(s, "status"), "completed");
        EXPECT_NE(run_column(s, "completed_at"), "NULL");
    }
}

TEST(FinishAiRun, ReplyStoredCompressedWhenAsked) {
    struct Case {
        bool compact;
        Opt reply;
        const char* want;
    };
    // With compacting on, "Sure!" and "In order" are gone from the stored reply, which leaves "to
    // win, play."; a missing reply stays NULL and does not become empty text.
    const Case cases[] = {
        {true, "Sure! In order to win, play.", "to win, play."},
        {false, "Sure! In order to win, play.", "Sure! In order to win, play."},
        {true, std::nullopt, "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        RunsAppState s(c.compact);
        s.start_run("r1", "s1", "claude");
        ASSERT_OK(finish_ai_run(s.state(), "r1", std::nullopt, "completed", std::nullopt, c.reply));
        EXPECT_EQ(run_column(s, "assistant_response"), c.want);
    }
}

TEST(FinishAiRun, Errors) {
    RunsAppState s;
    s.start_run("r1", "s1", "claude");
    auto unknown = finish_ai_run(s.state(), "ghost", std::string("p"), "completed", std::nullopt, std::string("x"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "run not found: ghost");
    // The unknown run is rejected without adding a session, so the count still covers s1 alone.
    // `|| ''` turns the integer into text for the column reader.
    EXPECT_EQ(s.column("SELECT count(*) || '' FROM ai_sessions"), "1");
    EXPECT_EQ(run_column(s, "status"), "running");

    // A null handle gives an AppState without a database, which has to end in an error result and
    // not in a crash.
    AppState no_db(s.dir() / ".halvo.json", s.dir(), nullptr, default_config());
    auto closed = finish_ai_run(no_db, "r1", std::nullopt, "completed", std::nullopt, std::nullopt);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "database not initialized");
}

// The run update and the session upsert land together or not at all.
TEST(FinishAiRun, FailedSessionWriteLeavesTheRunUntouched) {
    RunsAppState s;
    s.start_run("r1", "s1", "claude");
    // start_run has already inserted s1, so the upsert takes its UPDATE branch and fires the
    // trigger. RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so
    // the run's own update disappears only through a rollback in finish_ai_run.
    ASSERT_OK(s.state().with_db([](sqlite3& db) {
        return execute_statements(db,
                                  "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON ai_sessions "
                                  "BEGIN SELECT RAISE(ABORT, 'session write refused'); END");
    }));
    auto result = finish_ai_run(s.state(), "r1", std::string("p"), "completed", std::nullopt, std::string("reply"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "session write refused");
    EXPECT_EQ(run_column(s, "status"), "running");
    EXPECT_EQ(run_column(s, "assistant_response"), "NULL");
    EXPECT_EQ(run_column(s, "completed_at"), "NULL");
    // The connection is usable afterwards (no transaction left open).
    ASSERT_OK(s.state().with_db([](sqlite3& db) { return execute_statements(db, "DROP TRIGGER temp.refuse"); }));
    // Repeating the same completion now succeeds, which also shows that the refused attempt did
    // not count as the first final status.
    ASSERT_OK(finish_ai_run(s.state(), "r1", std::string("p"), "completed", std::nullopt, std::string("reply")));
    EXPECT_EQ(run_column(s, "status"), "completed");
}

// The first final status wins; later completions only fill a missing provider session id.
TEST(FinishAiRun, FirstFinalStatusWins) {
    struct Step {
        const char* status;
        Opt error;
        Opt reply;
        Opt reported;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* status;
        const char* error;
        const char* reply;
        const char* provider_session_id;
    };
    // In the second case the late completion adds "p2" only because the abort reported no id; its
    // status and its reply are discarded. In the third, p1 is already set, so nothing of the
    // second step is stored.
    const Case cases[] = {
        {"abort after done keeps completed",
         {{"completed", std::nullopt, "answer", "p1"}, {"aborted", "User aborted request", std::nullopt, std::nullopt}},
         "completed", "NULL", "answer", "p1"},
        {"done after abort keeps aborted, fills the missing session id",
         {{"aborted", "User aborted request", std::nullopt, std::nullopt}, {"completed", std::nullopt, "late", "p2"}},
         "aborted", "User aborted request", "NULL", "p2"},
        {"second done neither replaces the reply nor the id",
         {{"completed", std::nullopt, "first", "p1"}, {"completed", "oops", "second", "p2"}},
         "completed", "NULL", "first", "p1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunsAppState s;
        s.start_run("r1", "s1", "claude");
        // Every step returns ok: a completion that comes too late is not an error.
        for (const auto& step : c.steps) ASSERT_OK(finish_ai_run(s.state(), "r1", step.reported, step.status, step.error, step.reply));
        EXPECT_EQ(run_column(s, "status"), c.status);
        EXPECT_EQ(run_column(s, "error"), c.error);
        EXPECT_EQ(run_column(s, "assistant_response"), c.reply);
        EXPECT_EQ(run_column(s, "provider_session_id"), c.provider_session_id);
        EXPECT_EQ(session_column(s, "provider_session_id"), c.provider_session_id);
    }
}

TEST(FinishAiRun, ConcurrentCompletionsLeaveOneFinalStatus) {
    RunsAppState s;
    s.start_run("r1", "s1", "claude");
    // Each thread passes its status as id, error and reply too, so a row mixed from different
    // statuses would show different words. Two threads with the same status cannot be told apart.
    const char* statuses[] = {"completed", "failed", "auth_required", "aborted",
                              "completed", "failed", "auth_required", "aborted"};
    std::vector<std::thread> threads;
    // `status` is captured by value because the loop moves on while the threads run; `s` is
    // captured by reference and outlives them, as they are joined below.
    for (const char* status : statuses)
        threads.emplace_back([&s, status] {
            EXPECT_OK(finish_ai_run(s.state(), "r1", std::string(status), status, std::string(status), std::string(status)));
        });
    for (auto& t : threads) t.join();
    std::string status = run_column(s, "status");
    EXPECT_NE(status, "running");
    // Every column of the row came from the one completion that won.
    EXPECT_EQ(run_column(s, "error"), status);
    EXPECT_EQ(run_column(s, "assistant_response"), status);
    EXPECT_EQ(run_column(s, "provider_session_id"), status);
    EXPECT_EQ(s.column("SELECT count(*) || '' FROM ai_runs WHERE completed_at IS NOT NULL"), "1");
    EXPECT_EQ(s.column("PRAGMA integrity_check"), "ok");
}

TEST(FailUnfinishedRuns, ClosesOnlyRunningRows) {
    RunsAppState s;
    for (const char* run : {"a", "b", "c", "done"}) s.start_run(run, "s1", "claude");
    ASSERT_OK(finish_ai_run(s.state(), "done", std::nullopt, "completed", std::nullopt, std::string("ok")));

    // Of the three listed runs only "a" is still running: "done" has its final status and "ghost"
    // has no row. Neither counts as an error, so the result is 1.
    auto listed = s.state().with_db([](sqlite3& db) {
        return fail_unfinished_runs(db, std::vector<std::string>{"a", "done", "ghost"}, "sidecar gone");
    });
    ASSERT_OK(listed);
    EXPECT_EQ(listed.value(), 1u);
    EXPECT_EQ(run_column(s, "status || ' ' || error", "a"), "failed sidecar gone");
    EXPECT_EQ(run_column(s, "status", "b"), "running");
    // SQL gives NULL for text joined with NULL, so without ifnull the whole expression would read
    // "NULL".
    EXPECT_EQ(run_column(s, "status || ' ' || ifnull(error, '-')", "done"), "completed -");

    // No list means every run still open, here b and c; "a" has failed already and is not counted
    // again.
    auto all = s.state().with_db([](sqlite3& db) { return fail_unfinished_runs(db, std::nullopt, k_interrupted_run_error); });
    ASSERT_OK(all);
    EXPECT_EQ(all.value(), 2u);
    EXPECT_EQ(run_column(s, "error", "c"), std::string(k_interrupted_run_error));
    EXPECT_NE(run_column(s, "completed_at", "c"), "NULL");
    EXPECT_EQ(run_column(s, "status", "done"), "completed");
}

}  // namespace
}  // namespace halvo
