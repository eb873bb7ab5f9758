/*
 * Describes the application's windows and opens, raises or closes them by label. The label is the
 * key: the opening functions look it up in the shell and create a window from its spec only when
 * none is found, so a second request raises the first window. Functions that take a presence run
 * their body through run_on_main_thread and can be called from worker threads; those that take a
 * DesktopApp act directly and expect to be on the main thread already.
 */
#include "lib/windows.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "lib/desktop_app.h"

namespace halvo {

WindowSpec main_window_spec(const DesktopApp& app, bool visible) {
    WindowSpec spec;
    spec.label = "main";
    spec.url = app.shell()->page_url("index.html");
    spec.title = "Halvo";
    spec.width = 1202;
    spec.height = 1036;
    spec.min_width = 800;
    spec.min_height = 600;
    spec.visible = visible;
    // Follows `visible`, so a window created hidden at login does not ask for the focus.
    spec.focused = visible;
    return spec;
}

WindowSpec settings_window_spec(const DesktopApp& app, const std::optional<std::string>& tab) {
    WindowSpec spec;
    spec.label = "settings";
    // The tab goes into the query exactly as given: the page reads it back from there.
    spec.url = app.shell()->page_url(tab ? "settings.html?tab=" + *tab : "settings.html");
    spec.title = "Halvo Settings";
    spec.width = 980;
    spec.height = 760;
    spec.min_width = 840;
    spec.min_height = 620;
    return spec;
}

WindowSpec terminal_auth_window_spec(const DesktopApp& app) {
    WindowSpec spec;
    spec.label = "terminal-auth";
    spec.url = app.shell()->page_url("terminal-auth.html");
    spec.title = "Terminal Login";
    spec.width = 920;
    spec.height = 640;
    spec.min_width = 680;
    spec.min_height = 420;
    return spec;
}

Result<bool> terminal_auth_window_exists(const std::shared_ptr<AppPresence>& presence) {
    bool exists = false;
    // `exists` is captured by reference, which relies on the call returning only after the
    // callback has finished or been given up.
    TRY(run_on_main_thread(presence, [&exists](DesktopApp& app) -> Result<void> {
        exists = app.shell()->find_window("terminal-auth") != nullptr;
        return {};
    }));
    return exists;
}

Result<void> open_terminal_auth_window(const std::shared_ptr<AppPresence>& presence) {
    return run_on_main_thread(presence, [](DesktopApp& app) -> Result<void> {
        if (WebWindow* window = app.shell()->find_window("terminal-auth")) {
            window->show();
            window->focus();
            return {};
        }
        TRY(app.shell()->create_window(terminal_auth_window_spec(app)));
        return {};
    });
}

void close_terminal_auth_window(const std::shared_ptr<AppPresence>& presence) {
    (void)run_on_main_thread(presence, [](DesktopApp& app) -> Result<void> {
        // A window that is not open is no error; there is simply nothing to close.
        if (WebWindow* window = app.shell()->find_window("terminal-auth")) window->close();
        return {};
    });
}

Result<void> show_main_window(DesktopApp& app) {
    if (WebWindow* window = app.shell()->find_window("main")) {
        // A minimised window is restored first, since showing it alone need not bring it back.
        window->unminimize();
        window->show();
        window->focus();
        return {};
    }
    TRY(app.shell()->create_window(main_window_spec(app, true)));
    return {};
}

Result<void> open_settings_window(DesktopApp& app, const std::optional<std::string>& tab) {
    if (WebWindow* window = app.shell()->find_window("settings")) {
        window->show();
        // An open window does not load its URL again, so the tab reaches the page as an event,
        // with a JSON string such as "general" in quotes as payload. Without a tab the page stays
        // on the one it shows.
        if (tab) app.shell()->emit_to("settings", "switch_tab", dump_compact(nlohmann::json(*tab)));
        window->focus();
        return {};
    }
    // A new window gets the tab through its URL instead, as its page is not yet there to receive
    // an event.
    TRY(app.shell()->create_window(settings_window_spec(app, tab)));
    return {};
}

Result<void> open_settings(const std::shared_ptr<AppPresence>& presence, const std::optional<std::string>& tab) {
    // The tab is captured by value, so the callback does not depend on the caller's string. The
    // tray calls open_settings_window directly, being on the main thread.
    return run_on_main_thread(presence, [tab](DesktopApp& app) { return open_settings_window(app, tab); });
}

Result<void> close_settings(const std::shared_ptr<AppPresence>& presence) {
    return run_on_main_thread(presence, [](DesktopApp& app) -> Result<void> {
        // Succeeds when no settings window is open, so closing twice is harmless to the caller.
        if (WebWindow* window = app.shell()->find_window("settings")) window->close();
        return {};
    });
}

}  // namespace halvo
