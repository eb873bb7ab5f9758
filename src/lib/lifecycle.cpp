/*
 * Decides whether a window close or an exit request goes ahead. A close is judged from the label,
 * the quitting flag and the tray preference; an exit first tries a ready update and otherwise sets
 * the flag through prepare_quit, after which closing the main window no longer hides it.
 */
#include "lib/lifecycle.h"

#include "lib/desktop_app.h"
#include "lib/windows.h"

namespace halvo {

CloseDecision decide_window_close(const std::string& label, bool quitting, bool run_in_tray) {
    if (label != "main" || quitting || !run_in_tray) return CloseDecision::Allow;
    return CloseDecision::Prevent;
}

CloseDecision on_lifecycle_window_event(DesktopApp& app, const std::string& label) {
    bool quitting;
    {
        std::lock_guard lock(app.lifecycle->mutex);
        quitting = app.lifecycle->quitting;
    }
    bool run_in_tray = app.config().ui.runInTray;
    CloseDecision decision = decide_window_close(label, quitting, run_in_tray);
    if (decision == CloseDecision::Prevent) {
        if (WebWindow* window = app.shell()->find_window(label)) window->hide();
    }
    return decision;
}

void prepare_quit(DesktopApp& app) {
    {
        std::lock_guard lock(app.lifecycle->mutex);
        app.lifecycle->quitting = true;
    }
    if (app.hooks.shutdown_sidecar) app.hooks.shutdown_sidecar();
}

bool run_event_handler(DesktopApp& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Reopen) {
        (void)show_main_window(app);
        return true;
    }
    if (app.hooks.is_update_ready && app.hooks.is_update_ready() && app.hooks.restart_to_update) {
        // Once the restart is accepted, an exit with code 0 is held back and one with the restart
        // code passes. If it fails, quitting goes on as usual below.
        if (app.hooks.restart_to_update().ok()) return event.exit_code == Shell::k_restart_exit_code;
    }
    prepare_quit(app);
    if (app.hooks.record_analytics_event) app.hooks.record_analytics_event("app_exited");
    return true;
}

}  // namespace halvo
