/*
 * Connects the analytics functions to the application in two ways: as commands that read their
 * arguments and the shared AppState, and as hooks on the application handle. Both pass the work on
 * and return its result or error, keeping no analytics state here.
 */
#include "commands/analytics_commands.h"

#include "analytics/ai_run_analytics.h"
#include "analytics/analytics.h"
#include "commands/command_table.h"

namespace halvo {

using ordered_json = nlohmann::ordered_json;

void register_analytics_commands(CommandTable& table) {
    table.add("get_analytics_status", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return analytics_status(*state);
    });
    table.add("record_analytics_prompt_response", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        bool enabled = TRY(in.boolean("enabled"));
        auto state = TRY(in.state<AppState>("state"));
        return record_analytics_prompt_response(in.app(), *state, enabled);
    });
    table.add("track_analytics_event", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto name = TRY(in.string("name"));
        auto props = TRY(in.optional_json("props"));
        auto state = TRY(in.state<AppState>("state"));
        // Stays empty when props was left out; otherwise the reader's value is converted to the
        // JSON type the tracking function takes.
        std::optional<nlohmann::json> properties;
        if (props) properties = props->to_json();
        TRY(track_analytics_event(in.app(), *state, name, properties));
        return nullptr;
    });
}

// Registers the client before setting the hooks, so no hook set here can run while the client is
// still absent from the states.
void fill_analytics_hooks(AppHandle& app) {
    app.states().manage(std::make_shared<AnalyticsClient>(analytics_client_options()));
    // The hooks outlive this call and hold a plain pointer, so app must stay alive at the same
    // address for as long as they can be called.
    AppHandle* handle = &app;
    app.hooks().record_analytics_event = [handle](std::string_view name, const std::optional<nlohmann::json>& props) {
        return record_analytics_event(*handle, name, props);
    };
    app.hooks().track_ai_run_finished = [handle](std::string_view run_id, std::string_view status,
                                                 const std::optional<std::string>& error, const AiRunMetrics* metrics) {
        return track_ai_run_finished(*handle, run_id, status, error, metrics);
    };
}

}  // namespace halvo
