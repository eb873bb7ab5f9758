// Usage analytics: the one gate every event passes (consent, the fixed list of names, the shape
// of the properties), the status the Settings window shows, the answer to the consent prompt and
// the events the pages send.
//
// Nothing is recorded unless the build's application key has a region and the user agreed
// (`analytics.enabled`). The key itself is never shown, logged or sent to the UI.
//
// Threads: any thread. The configuration lock is held only to read the consent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analytics/analytics_client.h"
#include "core/result.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace halvo {

inline constexpr std::string_view k_analytics_policy_version = "2026-04-29-v1";

// The build's key, unless a test put another in place (analytics_test_seam.h).
std::string analytics_app_key();

// "US", "EU" or "DEV" when the key has exactly three "-"-separated parts and the middle one is
// one of them (case-sensitive); none otherwise.
std::optional<std::string> analytics_app_key_region();
std::optional<std::string> analytics_key_region(std::string_view key);

// The client for this build: the region's batch address ("HALVO_ANALYTICS_ENDPOINT" wins when
// set), the key; no address without a region.
AnalyticsClientOptions analytics_client_options();

// The gate. No region or no consent: success, nothing sent, nothing checked. Errors:
// "analytics event \"{name}\" is not allowed", "analytics props must be an object",
// "analytics prop keys must be 1-64 characters", "analytics prop \"{key}\" is too long",
// "analytics prop \"{key}\" must be a string or number". `client` may be null (nothing is sent).
Result<void> record_analytics_event(AnalyticsClient* client, AppState& state, std::string_view name,
                                    const std::optional<nlohmann::json>& props);
// The same through the application: its registered AnalyticsClient and AppState.
Result<void> record_analytics_event(AppHandle& app, std::string_view name, const std::optional<nlohmann::json>& props);

// The AnalyticsStatus object, members in their fixed order.
Result<nlohmann::ordered_json> analytics_status(const AppState& state);

// Stores the answer (with the policy version; a no also with its time), sends
// "analytics_enabled" for a yes, and answers the status. A failed save answers its error.
Result<nlohmann::ordered_json> record_analytics_prompt_response(AppHandle& app, AppState& state, bool enabled);

// An event from a page; the test event is refused without a region or consent and is flushed at
// once after it was recorded.
Result<void> track_analytics_event(AppHandle& app, AppState& state, std::string_view name,
                                   const std::optional<nlohmann::json>& props);

}  // namespace halvo
