// The command through which a page writes a diagnostic-log line.
#pragma once

namespace halvo {

class CommandTable;

// dev_log_event.
void register_dev_log_commands(CommandTable& table);

}  // namespace halvo
