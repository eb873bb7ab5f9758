/*
 * Works out the layout status from a copy of the configuration, the application data folder and
 * `notesDir`, which the page may leave out; a failed read of any input ends the call.
 */
#include "commands/layout_commands.h"

#include "commands/command_table.h"
#include "state/app_state.h"
#include "sync/vault_layout_status.h"

namespace halvo {

void register_layout_commands(CommandTable& table) {
    table.add("get_vault_layout_status", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto notes_dir = TRY(in.optional_string("notesDir"));
        auto state = TRY(in.state<AppState>("state"));
        HalvoConfig config = TRY(state->copy_config());
        return to_json(get_vault_layout_status(config, state->app_data_dir, notes_dir));
    });
}

}  // namespace halvo
