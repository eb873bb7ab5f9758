/*
 * Reads the `input` record and answers with what dev_log_event returns for it; a record that does
 * not parse ends the call first.
 */
#include "commands/dev_log_commands.h"

#include "commands/command_table.h"
#include "dev_log/dev_log_event.h"

namespace halvo {

void register_dev_log_commands(CommandTable& table) {
    table.add("dev_log_event", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto input = TRY(in.record<DevLogEventInput>("input", dev_log_event_input_from_json));
        return dev_log_event(input);
    });
}

}  // namespace halvo
