// The usage-analytics event that closes an AI run: the run's provider and status, a coarse class
// of its error, where the provider was reached, and the run's timings and sizes.
//
// Threads: any; called on the sidecar supervisor's thread after the run's end was stored. The
// database lock is held only while the run is read, never while the event is queued or flushed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics_client.h"
#include "core/result.h"
#include "runs/ai_run_metrics.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace halvo {

// The error's class: the trimmed, ASCII-lower-cased text tested against fixed phrases, first
// match wins ("user_canceled", "timeout", "sidecar_transport", "provider_auth",
// "provider_rate_limit", "provider_routing", "provider_server", "provider_api", "app"), else
// "unknown".
std::string_view classify_run_error(std::string_view error);

// Records "ai_run_finished" for the run. No region or no consent: success, nothing read or sent.
// A run that is not there gives the event without properties. A status other than "completed"
// flushes the client at once (bounded by one request's time limit). Errors: "database not
// initialized", the database's text, the gate's.
Result<void> track_ai_run_finished(AnalyticsClient* client, AppState& state, std::string_view run_id,
                                   std::string_view status, const std::optional<std::string>& error,
                                   const AiRunMetrics* metrics);
// The same through the application's registered client and state.
Result<void> track_ai_run_finished(AppHandle& app, std::string_view run_id, std::string_view status,
                                   const std::optional<std::string>& error, const AiRunMetrics* metrics);

}  // namespace halvo
