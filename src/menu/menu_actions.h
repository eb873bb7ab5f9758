// What choosing an item of the application menu does: most items send a MenuAction to the main
// window's page, which carries it out; a few open a window, quit, start an update check or open
// a help page in the system browser.
//
// Every action swallows its own failure: nothing is logged and nothing is shown.
//
// Threads: on_menu_event runs where the shell delivers menu activations (the main thread); the
// update check and help pages leave it at once as tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

inline constexpr const char* k_menu_action_event = "halvo://menu-action";

// The payload of "halvo://menu-action": {kind} or, for kind "format", {kind, command}.
struct MenuAction {
    std::string kind;
    std::optional<std::string> command;
    bool operator==(const MenuAction&) const = default;
};

nlohmann::ordered_json menu_action_json(const MenuAction& action);

// The event an id sends to the page; none for ids that act otherwise or are unknown. Exact,
// case-sensitive match.
std::optional<MenuAction> menu_action_for_id(std::string_view id);

// What the listener reaches of the running application. The desktop shell implements it for its
// windows; tests record the calls. It must outlive every task spawned through it (callers hold
// it in a shared_ptr).
class MenuHost {
public:
    virtual ~MenuHost() = default;
    // Unminimises, shows and focuses the window "main", creating it when it does not exist.
    virtual Result<void> show_main_window() = 0;
    // Shows the Settings window on `tab`, creating it when needed.
    virtual Result<void> open_settings_window(const std::string& tab) = 0;
    // An ordinary close request to the window "main"; nothing when there is none.
    virtual Result<void> close_main_window() = 0;
    // Sets the quitting flag, stops the sidecar and ends the run with exit code 0.
    virtual void quit() = 0;
    // Sends the event to the window labelled "main" only.
    virtual Result<void> emit_to_main(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Starts one update check as a task; nothing waits for it.
    virtual void start_update_check() = 0;
    // Runs `task` on the asynchronous run time.
    virtual void spawn(std::function<void()> task) = 0;
    // Opens the address with the system's default handler (may block).
    virtual Result<void> open_url(const std::string& url) = 0;
};

// The listener: performs the one action that matches `id`; any other id does nothing.
void on_menu_event(const std::shared_ptr<MenuHost>& host, std::string_view id);

// Shows the main window (a failure is ignored), then sends the action to it (a failure is ignored).
void emit_menu_action(MenuHost& host, const MenuAction& action);

// Hands the address to a task that opens it; returns at once. A failure to open is dropped.
void open_help_link(const std::shared_ptr<MenuHost>& host, std::string url);

}  // namespace halvo
