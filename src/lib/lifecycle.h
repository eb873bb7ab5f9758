// What closing the main window and quitting mean: hide instead of close while the application
// runs in the tray, mark quitting, and the run events (exit request, reopen). Main thread.
#pragma once

#include <optional>
#include <string>

#include "platform/shell.h"

namespace halvo {

class DesktopApp;

// The decision alone: only a close of "main" while not quitting and with the tray preference on
// is turned into hiding.
CloseDecision decide_window_close(const std::string& label, bool quitting, bool run_in_tray);

// The window-event hook for a close request: hides the main window when the decision is Prevent.
CloseDecision on_lifecycle_window_event(DesktopApp& app, const std::string& label);

// Sets the quitting flag and stops the sidecar. Every way of quitting passes here.
void prepare_quit(DesktopApp& app);

struct RunEvent {
    enum class Kind { ExitRequested, Reopen } kind = Kind::ExitRequested;
    std::optional<int> exit_code;
};

// Exit requested: a ready update is installed first (the first request is then prevented and a
// restart request follows); otherwise prepare_quit, record "app_exited", let the exit proceed.
// Reopen: show the main window. Answers whether an exit request may proceed.
bool run_event_handler(DesktopApp& app, const RunEvent& event);

}  // namespace halvo
