#include "commands/attachment_commands.h"

#include "commands/command_table.h"
#include "config/resolve_in_dir.h"
#include "core/utf8.h"
#include "state/app_state.h"

namespace halvo {

void register_attachment_commands(CommandTable& table) {
    // The pages use the answer unchanged inside storage keys, so it must be the same text every
    // time for the same setting: no normalisation, and only a lossy decode for bytes that are not
    // UTF-8 (a JSON string cannot carry them).
    table.add("get_notes_dir", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        HalvoConfig config = TRY(state->copy_config());
        return lossy_utf8(resolve_in_dir(config.notesDir, state->app_data_dir).native());
    });
}

}  // namespace halvo
