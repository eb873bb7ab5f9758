// The application menu on this platform: the model rendered as a GtkMenuBar above the main
// window's page, and the menu host through which its items reach the application.
//
// GTK has no equivalent of the Services, Hide Others and Show All items: they are left out of the
// rendered bar (with the separator they would leave doubled). About opens a GtkAboutDialog; Hide
// and Minimize iconify the window; Zoom toggles maximisation; the edit items run WebKit's editing
// commands on the page. The edit items show their usual shortcuts but register none: the page
// handles those keys itself, and a window shortcut would take Ctrl+Z from the editor.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "menu/app_menu.h"
#include "menu/menu_actions.h"

namespace halvo {

class DesktopApp;
class WebWindow;

// Builds the bar for `menu` and puts it on `window` in place of the one before; items the
// application handles call `host`'s listener with their id.
void attach_menu_bar(WebWindow& window, const AppMenu& menu, std::shared_ptr<MenuHost> host);

// Keeps `menu` as the application's menu and puts it on the main window when there is one (a main
// window created later gets it through attach_app_menu).
Result<void> install_app_menu(DesktopApp& app, const AppMenu& menu);

// Puts the application's menu, once installed, on `window` when it is the main window.
void attach_app_menu(DesktopApp& app, WebWindow& window);

// The menu host of the desktop application: its windows, its shell's workers and opener.
// `start_update_check` starts one update run as a task.
std::shared_ptr<MenuHost> desktop_menu_host(DesktopApp& app, std::function<void()> start_update_check);

}  // namespace halvo
