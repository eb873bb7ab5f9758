/*
 * Builds the tray icon's menu and carries out what is picked from it. The item ids tie the two
 * halves together: tray_menu_items writes them and on_tray_menu_event compares with the same
 * strings, so a changed id must change in both. The icon is held in app.tray, which also tells
 * build_tray whether there is one already.
 */
#include "lib/tray.h"

#include <cstdio>

#include "context/asset_table.h"
#include "lib/desktop_app.h"
#include "lib/lifecycle.h"
#include "lib/windows.h"
#include "platform/main_thread.h"

namespace halvo {

namespace {

// A hook that is not set counts as no update, which keeps the restart item out of the menu.
bool update_ready(DesktopApp& app) { return app.hooks.is_update_ready && app.hooks.is_update_ready(); }

}  // namespace

std::vector<TrayMenuItem> tray_menu_items(bool ready) {
    std::vector<TrayMenuItem> items{{"tray-open", "Open Halvo"}};
    if (ready) items.push_back({"tray-restart-to-update", "Restart to Update"});
    items.push_back({"tray-settings", "Open Settings"});
    // The empty id matches no branch of on_tray_menu_event.
    items.push_back({"", ""});
    items.push_back({"tray-quit", "Quit Halvo"});
    return items;
}

std::string tray_tooltip(bool ready) { return ready ? "Halvo - Update Ready" : "Halvo"; }

Result<void> build_tray(DesktopApp& app) {
    if (app.tray) return {};
    TraySpec spec;
    spec.id = k_tray_id;
    spec.items = tray_menu_items(update_ready(app));
    spec.tooltip = tray_tooltip(update_ready(app));
    // A missing asset gives an empty image, not an error.
    spec.icon_png = get_asset("/halvo-icon.png").value_or("");
    spec.icon_dir = app.app_data_dir() / "icons";
    // The callback refers to `app` directly, so `app` must outlive the icon.
    spec.on_item = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    // Assigned only on success, so after a failure app.tray stays empty and a later call tries
    // again.
    app.tray = TRY(TrayIcon::create(std::move(spec)));
    return {};
}

void apply_tray_setting(DesktopApp& app, bool enabled) {
    if (enabled) {
        if (auto built = build_tray(app); !built.ok()) {
            std::fprintf(stderr, "tray sync error: %s\n", built.error().message().c_str());
        }
        return;
    }
    app.tray.reset();
    (void)show_main_window(app);
}

Result<void> post_tray_setting(std::shared_ptr<AppPresence> presence, bool enabled) {
    return post_to_main_thread(std::move(presence), [enabled](DesktopApp& app) { apply_tray_setting(app, enabled); });
}

void on_tray_menu_event(DesktopApp& app, const std::string& item_id) {
    if (item_id == "tray-open") {
        (void)show_main_window(app);
    } else if (item_id == "tray-restart-to-update") {
        if (app.hooks.restart_to_update) (void)app.hooks.restart_to_update();
    } else if (item_id == "tray-settings") {
        (void)open_settings_window(app, std::string("general"));
    } else if (item_id == "tray-quit") {
        // Comes before the exit on both paths. Without a shell there is no loop to end, so the
        // process exits directly.
        prepare_quit(app);
        if (app.shell()) app.shell()->request_exit(0);
        else std::exit(0);
    }
}

}  // namespace halvo
