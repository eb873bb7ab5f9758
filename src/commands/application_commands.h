// The commands this library carries, registered together. The shell adds its window commands
// (Settings window, menu state, updates) to the same table; other subsystems add theirs with
// their own register_*_commands functions as they land.
#pragma once

namespace halvo {

class CommandTable;

// Every command whose body needs no window: build information, theme files, configuration,
// changelog, provider check and descriptors, page log lines.
void register_headless_commands(CommandTable& table);

}  // namespace halvo
