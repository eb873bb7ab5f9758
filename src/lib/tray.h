// The tray icon "halvo-main-tray": open the main window, restart into a ready update, open
// Settings, quit. Built only while the tray preference is on. Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/tray_icon.h"

namespace halvo {

class AppPresence;
class DesktopApp;

inline constexpr const char* k_tray_id = "halvo-main-tray";

// The menu in order; "Restart to Update" only when an update is ready.
std::vector<TrayMenuItem> tray_menu_items(bool update_ready);
// "Halvo - Update Ready" or "Halvo".
std::string tray_tooltip(bool update_ready);

// Ensures the icon exists; an existing icon keeps its menu and tooltip.
Result<void> build_tray(DesktopApp& app);

// On: build_tray, a failure reported as "tray sync error: {}" on standard error. Off: remove the
// icon, then show the main window so a hidden one stays reachable.
void apply_tray_setting(DesktopApp& app, bool enabled);

// The same, handed to the main thread from any thread; dropped if the application has gone by
// then. Error: the hand-over's.
Result<void> post_tray_setting(std::shared_ptr<AppPresence> presence, bool enabled);

// The menu's actions. Failures are ignored.
void on_tray_menu_event(DesktopApp& app, const std::string& item_id);

}  // namespace halvo
