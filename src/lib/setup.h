// The start-up sequence (run once on the main thread when the loop is ready) and the process
// entry that builds the shell around it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace halvo {

class DesktopApp;

// True when the main window is to be shown: always, unless the program was launched with
// "--halvo-autostart" while both the tray and the minimised-at-login preferences are on.
bool should_show_main_window(const std::vector<std::string>& arguments, bool run_in_tray,
                             bool launch_minimized_on_login);

// The set-up step: log, configuration, main window, vault claim, database, state, menu, tray and
// background parts, in that order (parts not in this build are skipped through app.hooks).
// Errors: the main window cannot be created; "Failed to start Halvo because the vault is in use:
// {reason}"; the menu, deep-link or tray errors.
Result<void> setup_app(DesktopApp& app);

// Fills the application's hooks and command handler before its shell is built (the parts that
// live outside this library: the dispatcher, the index, the watcher).
using DesktopWiring = std::function<void(DesktopApp& app)>;

// The program: one process per application data folder (a second one hands over and ends with
// 0), the shell, set-up, the loop. Returns the exit status; a restart request re-executes the
// program instead of returning.
int run(int argc, char** argv, const DesktopWiring& wire = {});

}  // namespace halvo
