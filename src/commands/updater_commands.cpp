/*
 * Connects the desktop-update command names to the updater and turns its status records into JSON.
 * Check and download share one task body with the same arguments, so either name starts the same
 * run.
 */
#include "commands/updater_commands.h"

#include "commands/command_table.h"
#include "updater/desktop_updater.h"

namespace halvo {

namespace {

// A failure at either TRY ends the command with that error, so JSON is built only from a status
// the run returned.
Result<nlohmann::ordered_json> run_update(CommandInputs& in) {
    auto state = TRY(in.state<DesktopUpdaterState>("state"));
    auto status = TRY(run_desktop_update_check(in.app(), *state, false));
    return to_json(status);
}

}  // namespace

void register_updater_commands(CommandTable& table) {
    table.add("get_desktop_update_state", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<DesktopUpdaterState>("state"));
        auto status = TRY(state->record.with([](UpdaterRecord& record) { return desktop_update_snapshot(record); }));
        return to_json(status);
    });
    table.add("check_for_desktop_update", CommandRun::Task, run_update);
    table.add("download_desktop_update", CommandRun::Task, run_update);
    table.add("install_desktop_update", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        TRY(restart_to_update(in.app()));
        return nullptr;
    });
}

}  // namespace halvo
