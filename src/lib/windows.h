// The main and Settings windows: bringing them to the front and creating them on demand.
// The functions touch windows and so run on the main thread; the commands may be called from any
// thread and hand their work to it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/web_window.h"

namespace halvo {

class AppPresence;
class DesktopApp;

// "main": index.html, "Halvo", 1202 x 1036, minimum 800 x 600.
WindowSpec main_window_spec(const DesktopApp& app, bool visible);
// "settings": settings.html or settings.html?tab=<tab as given>, "Halvo Settings", 980 x 760,
// minimum 840 x 620.
WindowSpec settings_window_spec(const DesktopApp& app, const std::optional<std::string>& tab);

// "terminal-auth": terminal-auth.html, "Terminal Login", 920 x 640, minimum 680 x 420.
WindowSpec terminal_auth_window_spec(const DesktopApp& app);

// Unminimises, shows and focuses the main window, creating it when missing.
// Error: the shell's text when creation fails.
Result<void> show_main_window(DesktopApp& app);

// Shows and focuses the Settings window; an open one is sent "switch_tab" with the tab (as a JSON
// string) and is not reloaded, a new one loads the tab from its query.
Result<void> open_settings_window(DesktopApp& app, const std::optional<std::string>& tab);

// The Terminal Login window from any thread: whether it exists; show and focus it, or create it;
// close it when it exists. They reach the application through its presence, since their callers
// may outlive it; errors are run_on_main_thread's.
Result<bool> terminal_auth_window_exists(const std::shared_ptr<AppPresence>& presence);
Result<void> open_terminal_auth_window(const std::shared_ptr<AppPresence>& presence);
void close_terminal_auth_window(const std::shared_ptr<AppPresence>& presence);

// Command bodies, callable from any thread, as above.
Result<void> open_settings(const std::shared_ptr<AppPresence>& presence, const std::optional<std::string>& tab);
// Closes the Settings window as its close button does; no window: nothing to do.
Result<void> close_settings(const std::shared_ptr<AppPresence>& presence);

}  // namespace halvo
