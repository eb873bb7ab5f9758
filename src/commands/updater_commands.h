// The desktop-update commands.
#pragma once

namespace halvo {

class CommandTable;

// get_desktop_update_state (the status, no event); check_for_desktop_update and
// download_desktop_update (tasks, one update run each: the status or the run's failure text);
// install_desktop_update (null, or the failure text of restart_to_update).
void register_updater_commands(CommandTable& table);

}  // namespace halvo
