/*
 * Turns single rows of two SQLite tables into records and writes them back with prepared,
 * parameter-bound statements. A load prepares its SELECT, binds the id, steps once and hands the
 * row to a reader that picks columns by position, so each SELECT list and its reader form a pair.
 * The writes each go through one run_statement call and use COALESCE so that an absent value
 * cannot erase a stored one. TRY returns early on the first error, and no partly filled record
 * leaves a function.
 */
#include "runs/ai_run_records.h"

#include "index/sqlite_connection.h"
#include "provider_runtime/provider_descriptor.h"

namespace halvo {

namespace {

// Columns are read by index in the order of the SELECT in load_ai_run. Adding or moving a column
// there means renumbering here, since two swapped text columns would still read without an error.
// The nullable columns go through optional_text; the others use text.
Result<AiRunRecord> read_run(const Statement& row) {
    AiRunRecord out;
    out.run_id = TRY(row.text(0));
    out.halvo_session_id = TRY(row.text(1));
    out.provider_kind = TRY(row.text(2));
    out.provider_session_id = TRY(row.optional_text(3));
    out.status = TRY(row.text(4));
    out.error = TRY(row.optional_text(5));
    out.user_prompt = TRY(row.optional_text(6));
    out.assistant_response = TRY(row.optional_text(7));
    out.source_refs_json = TRY(row.optional_text(8));
    out.started_at = TRY(row.text(9));
    out.completed_at = TRY(row.optional_text(10));
    return out;
}

// Paired in the same way with the column order in load_ai_session.
Result<AiSessionRecord> read_session(const Statement& row) {
    AiSessionRecord out;
    out.halvo_session_id = TRY(row.text(0));
    out.provider_kind = TRY(row.text(1));
    out.provider_session_id = TRY(row.optional_text(2));
    out.created_at = TRY(row.text(3));
    out.updated_at = TRY(row.text(4));
    return out;
}

}  // namespace

Result<std::optional<AiRunRecord>> load_ai_run(sqlite3& db, std::string_view run_id) {
    auto statement = TRY(prepare_statement(
        db,
        "SELECT run_id, halvo_session_id, provider_kind, provider_session_id, status, error, user_prompt, "
        "assistant_response, source_refs_json, started_at, completed_at FROM ai_runs WHERE run_id=?1"));
    // Parameter numbers start at 1, while the column numbers in read_run start at 0.
    TRY(statement.bind(1, SqlValue(std::string(run_id))));
    // A step that yields no row is a normal result, not an error; the outer Result carries
    // failures and the inner optional carries absence.
    if (!TRY(statement.step())) return std::optional<AiRunRecord>();
    return std::optional<AiRunRecord>(TRY(read_run(statement)));
}

Result<std::optional<AiSessionRecord>> load_ai_session(sqlite3& db, std::string_view halvo_session_id) {
    auto statement = TRY(prepare_statement(
        db,
        "SELECT halvo_session_id, provider_kind, provider_session_id, created_at, updated_at FROM ai_sessions "
        "WHERE halvo_session_id=?1"));
    TRY(statement.bind(1, SqlValue(std::string(halvo_session_id))));
    if (!TRY(statement.step())) return std::optional<AiSessionRecord>();
    return std::optional<AiSessionRecord>(TRY(read_session(statement)));
}

Result<void> update_ai_run_row(sqlite3& db, std::string_view run_id, const std::optional<std::string>& provider_session_id,
                               std::string_view status, const std::optional<std::string>& error,
                               const std::optional<std::string>& assistant_response) {
    // The values are listed in the order ?1 to ?5, so the run id comes last. An absent session id
    // or response is bound as NULL, and COALESCE then falls back to the column's current value;
    // error has no COALESCE, so a message from an earlier update is cleared. completed_at is
    // stamped whatever the status is, in UTC as datetime('now') gives it.
    return run_statement(db,
                         "UPDATE ai_runs SET provider_session_id=COALESCE(?1, provider_session_id), status=?2, error=?3, "
                         "assistant_response=COALESCE(?4, assistant_response), completed_at=datetime('now') WHERE run_id=?5",
                         {text_or_null(provider_session_id), std::string(status), text_or_null(error),
                          text_or_null(assistant_response), std::string(run_id)});
}

Result<void> upsert_ai_session(sqlite3& db, std::string_view halvo_session_id, std::string_view provider_kind,
                               const std::optional<std::string>& provider_session_id) {
    // In the conflict branch "excluded" is the row that failed to insert and "ai_sessions" the one
    // already stored. With "p1" stored and no new id, COALESCE(NULL, 'p1') keeps "p1"; a new "p2"
    // replaces it. The insert names neither timestamp, so a new row takes both from the table's
    // definition.
    return run_statement(db,
                         "INSERT INTO ai_sessions (halvo_session_id, provider_kind, provider_session_id) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT(halvo_session_id) DO UPDATE SET provider_kind=excluded.provider_kind, "
                         "provider_session_id=COALESCE(excluded.provider_session_id, ai_sessions.provider_session_id), "
                         "updated_at=datetime('now')",
                         {std::string(halvo_session_id), std::string(provider_kind), text_or_null(provider_session_id)});
}

std::optional<std::string> effective_provider_session_id(std::string_view provider_kind, std::string_view halvo_session_id,
                                                         const std::optional<std::string>& reported) {
    const auto* descriptor = find_provider_descriptor(provider_kind);
    // An unknown kind gives a null descriptor and falls through to the reported id. For a managed
    // kind the reported id is ignored even when present: session "s1" with reported "p9" yields
    // "s1".
    if (descriptor && descriptor->sessionKind == ProviderSessionKind::HalvoManaged) return std::string(halvo_session_id);
    return reported;
}

}  // namespace halvo
