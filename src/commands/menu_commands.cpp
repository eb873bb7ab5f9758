/*
 * Stores the page's flags and then rebuilds the menu, in that order because build_app_menu is
 * given the state and not the flags.
 */
#include "commands/menu_commands.h"

#include "commands/command_table.h"
#include "menu/app_menu.h"

namespace halvo {

void register_menu_commands(CommandTable& table) {
    table.add("sync_app_menu_state", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto flags = TRY(in.record<AppMenuState>("sync", app_menu_state_from_json));
        if (!state->menu_state.replace(flags).ok()) return Error("app menu state unavailable");
        TRY(build_app_menu(in.app(), *state));
        return nullptr;
    });
}

}  // namespace halvo
