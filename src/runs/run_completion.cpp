/*
 * Writes the end of a run into the database, then wakes those waiting for it. finish_ai_run loads
 * the row, settles which provider session id applies, and writes run and session in one
 * transaction whose content depends on whether the stored status is still running.
 * fail_unfinished_runs closes many rows with one prepared update and leaves locking to its caller.
 * Both use WriteTransaction, which rolls back on an early return, and both announce only after the
 * commit.
 */
#include "runs/run_completion.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "dev_log/dev_log.h"
#include "index/sqlite_connection.h"
#include "response_compression/response_compression.h"
#include "runs/ai_run_records.h"
#include "runs/run_close_watch.h"

namespace halvo {

namespace {

// A write transaction that rolls back unless committed.
class WriteTransaction {
public:
    static Result<WriteTransaction> begin(sqlite3& db) {
        TRY(execute_statements(db, "BEGIN IMMEDIATE"));
        return WriteTransaction(db);
    }
    // The source gives up its pointer, so the emptied object does not roll back a transaction that
    // now belongs to another.
    WriteTransaction(WriteTransaction&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
    WriteTransaction& operator=(WriteTransaction&&) = delete;
    ~WriteTransaction() {
        if (m_db) (void)execute_statements(*m_db, "ROLLBACK");
    }
    Result<void> commit() {
        // A failed COMMIT returns before the pointer is cleared, so the destructor still rolls
        // back.
        TRY(execute_statements(*m_db, "COMMIT"));
        m_db = nullptr;
        return {};
    }

private:
    explicit WriteTransaction(sqlite3& db) : m_db(&db) {}
    sqlite3* m_db;
};

Result<void> fill_missing_provider_session_id(sqlite3& db, std::string_view run_id, const std::optional<std::string>& id) {
    if (!id) return {};
    auto statement = TRY(prepare_statement(
        db, "UPDATE ai_runs SET provider_session_id=?1 WHERE run_id=?2 AND provider_session_id IS NULL"));
    TRY(statement.bind_all({*id, std::string(run_id)}));
    return statement.run();
}

Result<bool> compact_replies(AppState& state) {
    return state.config.with([](const HalvoConfig& config) { return config.ui.compactAssistantReplies; });
}

}  // namespace

Result<void> finish_ai_run(AppState& state, std::string_view run_id, const std::optional<std::string>& reported_provider_session_id,
                           std::string_view status, const std::optional<std::string>& error,
                           const std::optional<std::string>& assistant_response) {
    auto finished = state.with_db([&](sqlite3& db) -> Result<void> {
        auto loaded = load_ai_run(db, run_id);
        if (!loaded.ok()) return Error(loaded.error().message());
        if (!loaded.value()) return Error(fmt::format("run not found: {}", run_id));
        const AiRunRecord& run = *loaded.value();

        // A missing report falls back to the id stored on the run, so passing none does not by
        // itself discard it.
        auto reported = reported_provider_session_id ? reported_provider_session_id : run.provider_session_id;
        auto provider_session_id = effective_provider_session_id(run.provider_kind, run.halvo_session_id, reported);

        auto write = [&]() -> Result<void> {
            auto transaction = TRY(WriteTransaction::begin(db));
            // The status was read under the same database lock that covers this write, so of two
            // racing completions the second sees the status the first one stored and takes one of
            // the later branches.
            if (run.status == k_run_running) {
                std::optional<std::string> reply = assistant_response;
                if (reply && TRY(compact_replies(state))) reply = compress_assistant_reply(*reply);
                TRY(update_ai_run_row(db, run_id, provider_session_id, status, error, reply));
                TRY(upsert_ai_session(db, run.halvo_session_id, run.provider_kind, provider_session_id));
            } else if (run.provider_session_id) {
                // The finished run's own id stays the one its session resumes with.
                auto kept = effective_provider_session_id(run.provider_kind, run.halvo_session_id, run.provider_session_id);
                TRY(upsert_ai_session(db, run.halvo_session_id, run.provider_kind, kept));
            } else {
                TRY(fill_missing_provider_session_id(db, run_id, provider_session_id));
                TRY(upsert_ai_session(db, run.halvo_session_id, run.provider_kind, provider_session_id));
            }
            return transaction.commit();
        };
        auto written = write();
        if (!written.ok()) return Error(written.error().message());
        if (run.status != k_run_running) {
            dev_log_write(LogLevel::Info, "ai", "run_already_finished",
                          {log_field("run_id", run_id), log_field("status", status), log_field("stored_status", run.status)});
        }
        return {};
    });
    // Announced after with_db has returned, so a woken waiter does not find this call still
    // holding the database. Completing an already finished run is announced too.
    if (finished.ok()) announce_runs_closed(std::vector<std::string>{std::string(run_id)});
    return finished;
}

Result<size_t> fail_unfinished_runs(sqlite3& db, const std::optional<std::vector<std::string>>& run_ids, std::string_view error) {
    auto transaction = TRY(WriteTransaction::begin(db));
    const char* sql = run_ids ? "UPDATE ai_runs SET status='failed', error=?1, completed_at=datetime('now') "
                                "WHERE status='running' AND run_id=?2"
                              : "UPDATE ai_runs SET status='failed', error=?1, completed_at=datetime('now') "
                                "WHERE status='running'";
    auto statement = TRY(prepare_statement(db, sql));
    size_t closed = 0;
    auto run_once = [&](const std::string* run_id) -> Result<void> {
        // One statement serves every id, and SQLite refuses new bindings on a stepped statement
        // until it is reset.
        statement.reset();
        TRY(statement.bind(1, std::string(error)));
        if (run_id) TRY(statement.bind(2, *run_id));
        TRY(statement.run());
        // An id listed twice counts once: the second update finds the row no longer running and
        // changes nothing.
        closed += size_t(sqlite3_changes(&db));
        return {};
    };
    if (run_ids) {
        for (const auto& id : *run_ids) TRY(run_once(&id));
    } else {
        TRY(run_once(nullptr));
    }
    TRY(transaction.commit());
    // Once one row has closed, all the listed ids are announced, even those whose own row did not
    // change, so a woken waiter must still read its row.
    if (closed > 0) announce_runs_closed(run_ids);
    return closed;
}

}  // namespace halvo
