// The application-menu command: the main window's page reports its state and the menu is rebuilt.
#pragma once

namespace halvo {

class CommandTable;

// sync_app_menu_state {sync: AppMenuState as object or array}: stores the flags (all seven
// replaced), rebuilds and installs the whole menu, answers null. Errors: the argument error for
// "sync" (nothing stored), "app menu state unavailable" (poisoned lock; nothing rebuilt), the
// installer's error (the flags stay stored).
void register_menu_commands(CommandTable& table);

}  // namespace halvo
