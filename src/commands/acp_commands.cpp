/*
 * Offers the ACP agent list, managed installs and their removal as commands. Each handler takes
 * the shared AppState and its arguments from the call, works on the state's app data folder and
 * answers in JSON. A missing state or bad argument returns through TRY before any work begins, and
 * the handlers keep nothing between calls.
 */
#include "commands/acp_commands.h"

#include "acp_installer/agent_list.h"
#include "acp_installer/install_manifest.h"
#include "acp_installer/managed_install.h"
#include "commands/command_table.h"
#include "core/json_reader.h"
#include "state/app_state.h"

namespace halvo {

namespace {

// Each agent gets the same set of keys whether or not its optional values are known: those go
// through value_or_null instead of being left out. The ordered JSON type keeps the keys in the
// order written here.
nlohmann::ordered_json to_json(const AcpAgentList& list) {
    nlohmann::ordered_json agents = nlohmann::ordered_json::array();
    for (const auto& entry : list.agents) {
        agents.push_back(nlohmann::ordered_json{
            {"id", entry.id},
            {"name", entry.name},
            {"version", entry.version},
            {"description", entry.description},
            {"repository", value_or_null(entry.repository)},
            {"website", value_or_null(entry.website)},
            {"icon", value_or_null(entry.icon)},
            {"distribution", value_or_null(entry.distribution)},
            {"installState", entry.installState},
            {"installCopy", entry.installCopy},
            {"installed", entry.installed},
            {"installedVersion", value_or_null(entry.installedVersion)},
        });
    }
    return nlohmann::ordered_json{{"version", list.version}, {"fetchedAt", list.fetchedAt}, {"agents", std::move(agents)}};
}

Result<nlohmann::ordered_json> list_agents(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    // Leaving refresh out means false, so a caller has to ask for a refresh explicitly.
    const bool refresh = TRY(in.optional_boolean("refresh")).value_or(false);
    auto list = TRY(load_acp_agent_list(state->app_data_dir, refresh));
    return to_json(list);
}

Result<nlohmann::ordered_json> install_agent(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    const std::string agent_id = TRY(in.string("agentId"));
    AppHandle& app = in.app();
    // The callback borrows app by reference, so it may be used only while this call is running.
    // Each event names its agent, which lets a listener tell installs apart. The result of sending
    // is dropped, so an event that cannot be delivered does not stop the install.
    auto record = TRY(run_managed_acp_install(state->app_data_dir, agent_id, [&](const AcpInstallProgress& progress) {
        (void)emit_app_event(app, "acp_install_progress",
                             nlohmann::ordered_json{{"agentId", progress.agentId},
                                                    {"phase", progress.phase},
                                                    {"message", progress.message},
                                                    {"percent", progress.percent}});
    }));
    return to_json(record);
}

Result<nlohmann::ordered_json> uninstall_agent(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    const std::string agent_id = TRY(in.string("agentId"));
    TRY(uninstall_managed_acp_agent(state->app_data_dir, agent_id));
    // Removal has nothing to report, so success answers null; a failure has already returned
    // above.
    return nullptr;
}

}  // namespace

// The strings are the names the commands are registered under and differ from the handlers' own,
// so a handler can be renamed freely but a string cannot without changing its callers.
void register_acp_commands(CommandTable& table) {
    table.add("list_acp_registry_agents", CommandRun::Task, list_agents);
    table.add("install_managed_acp_agent", CommandRun::Task, install_agent);
    table.add("uninstall_managed_acp_agent", CommandRun::Call, uninstall_agent);
}

}  // namespace halvo
