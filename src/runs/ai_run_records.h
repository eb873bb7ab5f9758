// The rows of `ai_runs` and `ai_sessions` as the AI runs use them: single-row reads and writes,
// and the rule that picks the provider session id stored for a run.
//
// Every operation takes the shared index connection; the caller holds the database lock for the
// call (nothing here locks). Errors are the database layer's, passed up unchanged. Statements are
// prepared at each call and address one row by its primary key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;

namespace halvo {

// The run statuses stored in `ai_runs.status`.
inline constexpr std::string_view k_run_running = "running";
inline constexpr std::string_view k_run_completed = "completed";
inline constexpr std::string_view k_run_failed = "failed";
inline constexpr std::string_view k_run_auth_required = "auth_required";
inline constexpr std::string_view k_run_aborted = "aborted";

// One row of `ai_runs`; NULL columns are absent.
struct AiRunRecord {
    std::string run_id;
    std::string halvo_session_id;
    std::string provider_kind;
    std::optional<std::string> provider_session_id;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> user_prompt;
    std::optional<std::string> assistant_response;
    std::optional<std::string> source_refs_json;
    std::string started_at;
    std::optional<std::string> completed_at;

    bool operator==(const AiRunRecord&) const = default;
};

// One row of `ai_sessions`.
struct AiSessionRecord {
    std::string halvo_session_id;
    std::string provider_kind;
    std::optional<std::string> provider_session_id;
    std::string created_at;
    std::string updated_at;

    bool operator==(const AiSessionRecord&) const = default;
};

// The run, or none when no row has that id. A column that is not text where the record wants text
// (NULL included) is an error ("invalid column type ...").
Result<std::optional<AiRunRecord>> load_ai_run(sqlite3& db, std::string_view run_id);

// The session, or none when no row has that id.
Result<std::optional<AiSessionRecord>> load_ai_session(sqlite3& db, std::string_view halvo_session_id);

// Replaces status and error (an absent error writes NULL), replaces provider_session_id and
// assistant_response only with present values, sets completed_at to now. An unknown run id
// changes nothing and succeeds.
Result<void> update_ai_run_row(sqlite3& db, std::string_view run_id, const std::optional<std::string>& provider_session_id,
                               std::string_view status, const std::optional<std::string>& error,
                               const std::optional<std::string>& assistant_response);

// Inserts the session, or updates provider_kind, provider_session_id (kept when the new one is
// absent) and updated_at of an existing one; created_at never changes.
Result<void> upsert_ai_session(sqlite3& db, std::string_view halvo_session_id, std::string_view provider_kind,
                               const std::optional<std::string>& provider_session_id);

// The provider session id to store: the Halvo session id for a kind whose descriptor says
// "halvo_managed" (such providers keep no session of their own), else the reported one.
std::optional<std::string> effective_provider_session_id(std::string_view provider_kind, std::string_view halvo_session_id,
                                                         const std::optional<std::string>& reported);

}  // namespace halvo
