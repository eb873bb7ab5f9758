// Closing a run's record: the final status, error and reply of a run written into `ai_runs`, and
// the run's session brought up to date, when the sidecar reports the run's end or the user aborts.
//
// The first final status wins: once a run has left "running", a later completion changes neither
// its status nor its error nor its reply; it only fills in a provider session id the run lacks and
// touches the session. That keeps an abort that races the sidecar's "done" from flipping the
// stored outcome back and forth.
//
// Every close that succeeds is announced to the run's RunCloseWatch (runs/run_close_watch.h).
//
// Threads: any; the database lock orders concurrent completions of the same run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "state/app_state.h"

namespace halvo {

// The error stored for runs an earlier application process left "running".
inline constexpr std::string_view k_interrupted_run_error = "interrupted: Halvo stopped before the run ended";

// Holds the database lock for the whole call and reads `ui.compactAssistantReplies` under the
// configuration lock inside it (the one nesting the state allows). The run update and the session
// upsert are one transaction. For a run still "running": status and error replaced, the reply
// stored (compressed when the preference is on) when one is given, provider session id as
// effective_provider_session_id picks it. For a run already finished: see above; logs INFO
// "run_already_finished" (target "ai") and succeeds.
// Errors (the outermost message is what callers show): "database not initialized";
// "run not found: {run_id}" (nothing written); the database's text (nothing written).
Result<void> finish_ai_run(AppState& state, std::string_view run_id, const std::optional<std::string>& reported_provider_session_id,
                           std::string_view status, const std::optional<std::string>& error,
                           const std::optional<std::string>& assistant_response);

// Closes as "failed", with `error` and completed_at now, every run still "running": all of them
// when `run_ids` is absent, else only those listed. Answers how many rows it closed. One
// transaction. The caller holds the database lock. Error: the database's text (nothing written).
Result<size_t> fail_unfinished_runs(sqlite3& db, const std::optional<std::vector<std::string>>& run_ids, std::string_view error);

}  // namespace halvo
