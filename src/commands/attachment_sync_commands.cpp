#include "commands/attachment_sync_commands.h"

#include "commands/command_table.h"
#include "state/app_state.h"

namespace halvo {

AttachmentSyncHooks attachment_sync_hooks() { return {}; }

CreateSourceNote attachment_source_note_creator() { return {}; }

void register_attachment_sync_commands(CommandTable& table) {
    table.add("sync_portable_attachments", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        TRY(run_portable_attachment_sync(*state, attachment_sync_hooks()));
        return nullptr;
    });
}

}  // namespace halvo
