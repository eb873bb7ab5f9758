/*
 * Decides whether a usage event may be recorded and hands accepted ones to the client's queue. The
 * pages' events and the program's own both come to the AnalyticsClient overload of
 * record_analytics_event(), which tests the key's region, then the consent, then the name, then
 * the properties. The region is derived anew from the application key at each call, so a key put
 * in place by a test takes effect at once for the gate and the status. A client that is already
 * built keeps the options it was given.
 */
#include "analytics/analytics.h"

#include <cstdlib>
#include <mutex>

#include "analytics/analytics_test_seam.h"
#include "core/json_reader.h"
#include "core/text_trim.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace halvo {

namespace {

constexpr std::string_view k_allowed_events[] = {
    "analytics_enabled", "analytics_test_event", "app_exited", "app_started", "attachment_imported", "note_created",
    "screen_view", "settings_saved", "setup_completed", "source_imported", "ai_run_started", "ai_run_finished"};

// Guards g_test_key, which a test may replace while other threads ask for the key.
std::mutex g_key_mutex;
std::optional<std::string> g_test_key;

bool is_allowed(std::string_view name) {
    for (auto allowed : k_allowed_events)
        if (allowed == name) return true;
    return false;
}

// Returns a copy with trimmed keys and texts, or the first problem met in key order. Null, absent
// and empty properties all come out as none. Nested objects, arrays, booleans and null values are
// refused.
Result<std::optional<nlohmann::json>> checked_properties(const std::optional<nlohmann::json>& props) {
    if (!props || props->is_null()) return std::optional<nlohmann::json>{};
    if (!props->is_object()) return Error("analytics props must be an object");
    nlohmann::json out = nlohmann::json::object();
    // nlohmann's objects iterate in ascending byte order of their keys.
    for (const auto& [raw_key, value] : props->items()) {
        // Trimming can make two keys equal; the later one in byte order then wins. With " a" and
        // "a" the space sorts first, so the value of "a" stays.
        std::string key(trim_white_space(raw_key));
        if (key.empty() || key.size() > 64) return Error("analytics prop keys must be 1-64 characters");
        if (value.is_number()) {
            out[key] = value;
        } else if (value.is_string()) {
            std::string text(trim_white_space(value.get_ref<const std::string&>()));
            if (utf8_char_count(text) > 120) return Error("analytics prop \"" + key + "\" is too long");
            out[key] = text;
        } else {
            return Error("analytics prop \"" + key + "\" must be a string or number");
        }
    }
    if (out.empty()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(std::move(out));
}

Result<bool> consent_given(const AppState& state) {
    return state.config.with([](const HalvoConfig& config) { return config.analytics.enabled; });
}

std::optional<std::string> ingest_target(const std::optional<std::string>& region) {
    if (!region) return std::nullopt;
    if (*region == "US") return "Analytics service, US cloud";
    if (*region == "EU") return "Analytics service, EU cloud";
    // What is neither US nor EU can only be DEV here, as analytics_key_region() gives no other
    // region.
    return "Local analytics service (localhost:3000)";
}

}  // namespace

void set_analytics_app_key_for_tests(std::string key) {
    std::lock_guard lock(g_key_mutex);
    g_test_key = key.empty() ? std::nullopt : std::optional(std::move(key));
}

std::string analytics_app_key() {
    std::lock_guard lock(g_key_mutex);
    return g_test_key ? *g_test_key : std::string(HALVO_ANALYTICS_APP_KEY);
}

std::optional<std::string> analytics_key_region(std::string_view key) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Splits at every dash and keeps empty parts, so there is always one part more than there are
    // dashes: "A-US-1" gives three parts and the region US, "A-US-1-2" gives four and no region.
    while (true) {
        size_t dash = key.find('-', start);
        parts.push_back(key.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (key.empty() || parts.size() != 3) return std::nullopt;
    if (parts[1] == "US" || parts[1] == "EU" || parts[1] == "DEV") return std::string(parts[1]);
    return std::nullopt;
}

std::optional<std::string> analytics_app_key_region() { return analytics_key_region(analytics_app_key()); }

AnalyticsClientOptions analytics_client_options() {
    AnalyticsClientOptions options;
    auto region = analytics_app_key_region();
    // Returned with an empty endpoint, which makes the client drop its events;
    // HALVO_ANALYTICS_ENDPOINT cannot turn delivery on without a region.
    if (!region) return options;
    options.app_key = analytics_app_key();
    if (const char* endpoint = std::getenv("HALVO_ANALYTICS_ENDPOINT"); endpoint && *endpoint)
        options.endpoint = endpoint;
    else if (*region == "US")
        options.endpoint = HALVO_ANALYTICS_US_ENDPOINT;
    else if (*region == "EU")
        options.endpoint = HALVO_ANALYTICS_EU_ENDPOINT;
    else
        options.endpoint = "http://localhost:3000/batch";
    return options;
}

Result<void> record_analytics_event(AnalyticsClient* client, AppState& state, std::string_view name,
                                    const std::optional<nlohmann::json>& props) {
    if (!analytics_app_key_region()) return {};
    if (!TRY(consent_given(state))) return {};
    // Name and properties are checked only past the two tests above, so a wrong event name goes
    // unnoticed in a build without a region or while consent is off.
    if (!is_allowed(name)) return Error("analytics event \"" + std::string(name) + "\" is not allowed");
    auto properties = TRY(checked_properties(props));
    if (client) client->record(std::string(name), std::move(properties));
    return {};
}

Result<void> record_analytics_event(AppHandle& app, std::string_view name, const std::optional<nlohmann::json>& props) {
    auto state = app.states().get<AppState>();
    if (!state) return {};
    return record_analytics_event(app.states().get<AnalyticsClient>().get(), *state, name, props);
}

Result<nlohmann::ordered_json> analytics_status(const AppState& state) {
    AnalyticsConfig analytics = TRY(state.config.with([](const HalvoConfig& config) { return config.analytics; }));
    auto region = analytics_app_key_region();
    const std::string profile = HALVO_ANALYTICS_BUILD_PROFILE;
    nlohmann::ordered_json status;
    status["available"] = region.has_value();
    status["enabled"] = analytics.enabled;
    status["debug"] = profile != "release";
    status["buildProfile"] = profile;
    status["appKeyRegion"] = value_or_null(region);
    status["ingestTarget"] = value_or_null(ingest_target(region));
    status["policyVersion"] = std::string(k_analytics_policy_version);
    status["promptedPolicyVersion"] = value_or_null(analytics.promptedPolicyVersion);
    status["declinedPolicyVersion"] = value_or_null(analytics.declinedPolicyVersion);
    status["declinedAt"] = value_or_null(analytics.declinedAt);
    return status;
}

Result<nlohmann::ordered_json> record_analytics_prompt_response(AppHandle& app, AppState& state, bool enabled) {
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto saved = update_config(state, [&](HalvoConfig& config) -> Result<void> {
        AnalyticsConfig& analytics = config.analytics;
        analytics.enabled = enabled;
        analytics.promptedPolicyVersion = std::string(k_analytics_policy_version);
        if (enabled) {
            // A yes clears an earlier refusal, so this function leaves the two declined fields
            // either both set or both empty.
            analytics.declinedPolicyVersion.reset();
            analytics.declinedAt.reset();
        } else {
            analytics.declinedPolicyVersion = std::string(k_analytics_policy_version);
            analytics.declinedAt = now;
        }
        return {};
    });
    if (!saved.ok()) return Error(saved.error().message());
    // Comes after the save because the gate reads the stored consent and would drop the event
    // while that was still off. The result is ignored: the answer is already stored, and a failed
    // event must not turn it into an error.
    if (enabled) (void)record_analytics_event(app.states().get<AnalyticsClient>().get(), state, "analytics_enabled", std::nullopt);
    return analytics_status(state);
}

Result<void> track_analytics_event(AppHandle& app, AppState& state, std::string_view name,
                                   const std::optional<nlohmann::json>& props) {
    const bool test_event = name == "analytics_test_event";
    // For both cases the gate would report success without sending anything; the test event
    // answers an error instead, so that the caller learns why nothing went out.
    if (test_event) {
        if (!analytics_app_key_region()) return Error("analytics is not available in this build");
        if (!TRY(consent_given(state))) return Error("analytics is disabled; save Settings with analytics enabled first");
    }
    auto client = app.states().get<AnalyticsClient>();
    TRY(record_analytics_event(client.get(), state, name, props));
    // So far the event is only queued; the flush sends it now instead of leaving it to the
    // sender's next round.
    if (test_event && client && analytics_app_key_region()) client->flush();
    return {};
}

}  // namespace halvo
