/*
 * Builds the properties of the event that closes an AI run and passes them to the analytics gate.
 * Region and consent are tested first, then the run is read under the database lock, and the event
 * is composed and recorded after that lock is released. The error text itself is not put into the
 * event; classify_run_error() reduces it to a fixed kind from the rule table. The AppHandle
 * overload only looks up the registered state and client, and does nothing when there is no state.
 */
#include "analytics/ai_run_analytics.h"

#include <vector>

#include "analytics/analytics.h"
#include "core/text_trim.h"
#include "runs/ai_run_records.h"

namespace halvo {

namespace {

using Phrases = std::vector<std::string_view>;

struct ErrorRule {
    Phrases any;   // one of these
    Phrases also;  // and, when not empty, one of these
    std::string_view kind;
};

bool contains_any(std::string_view text, const Phrases& phrases) {
    for (auto phrase : phrases)
        if (text.find(phrase) != std::string_view::npos) return true;
    return false;
}

// Rules are tried from top to bottom, so narrow ones must stand above broad ones. "API error 429"
// reaches " 429" and becomes provider_rate_limit, "API error 503" becomes provider_server, and an
// API error that no earlier rule took falls to provider_api. The phrases must be lower case, since
// the text is lowered before the search.
const ErrorRule k_error_rules[] = {
    {{"aborterror", "user canceled"}, {}, "user_canceled"},
    {{"timeout", "timed out"}, {}, "timeout"},
    {{"sidecar"}, {"transport", "terminated"}, "sidecar_transport"},
    {{"auth", "unauthorized"}, {}, "provider_auth"},
    {{"invalid api key"}, {}, "provider_auth"},
    {{"rate limit", "too many requests"}, {}, "provider_rate_limit"},
    {{" 429"}, {}, "provider_rate_limit"},
    {{"no endpoints found", "no endpoint"}, {}, "provider_routing"},
    {{"api error 5", "server error"}, {}, "provider_server"},
    {{"api error", "provider"}, {}, "provider_api"},
    {{"database", "sqlite", "io error", "permission denied", "not initialized"}, {}, "app"},
};

bool is_passed_endpoint_kind(std::string_view kind) {
    return kind == "local" || kind == "other" || kind == "openai" || kind == "openrouter";
}

}  // namespace

std::string_view classify_run_error(std::string_view error) {
    std::string lowered(trim_white_space(error));
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& rule : k_error_rules)
        if (contains_any(lowered, rule.any) && (rule.also.empty() || contains_any(lowered, rule.also))) return rule.kind;
    return "unknown";
}

Result<void> track_ai_run_finished(AnalyticsClient* client, AppState& state, std::string_view run_id,
                                   std::string_view status, const std::optional<std::string>& error,
                                   const AiRunMetrics* metrics) {
    if (!analytics_app_key_region()) return {};
    bool consent = TRY(state.config.with([](const HalvoConfig& config) { return config.analytics.enabled; }));
    // Tested here as well as in the gate, so that without consent the database is not read.
    if (!consent) return {};
    auto run = state.with_db([&](sqlite3& db) { return load_ai_run(db, run_id); });
    if (!run.ok()) return Error(run.error().message());

    std::optional<nlohmann::json> properties;
    if (run.value()) {
        nlohmann::json props = nlohmann::json::object();
        props["provider_kind"] = run.value()->provider_kind;
        props["status"] = std::string(status);
        if (error && !trim_white_space(*error).empty()) props["error_kind"] = std::string(classify_run_error(*error));
        if (metrics) {
            // Any other kind is left out of the event rather than failing it.
            if (metrics->endpointKind && is_passed_endpoint_kind(*metrics->endpointKind))
                props["endpoint_kind"] = *metrics->endpointKind;
            const nlohmann::ordered_json measured = ai_run_metrics_properties(*metrics);
            // Copied last, so a measured key of the same name would replace one set above.
            for (const auto& [key, value] : measured.items()) props[key] = value;
        }
        properties = std::move(props);
    }
    TRY(record_analytics_event(client, state, "ai_run_finished", properties));
    // Failed and interrupted runs are worth having even when the application ends soon after.
    if (status != "completed" && client) client->flush();
    return {};
}

Result<void> track_ai_run_finished(AppHandle& app, std::string_view run_id, std::string_view status,
                                   const std::optional<std::string>& error, const AiRunMetrics* metrics) {
    auto state = app.states().get<AppState>();
    if (!state) return {};
    return track_ai_run_finished(app.states().get<AnalyticsClient>().get(), *state, run_id, status, error, metrics);
}

}  // namespace halvo
