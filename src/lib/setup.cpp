/*
 * Takes the application from a running loop to a usable state. setup_app loads the configuration,
 * puts the main window up early and then sets app.vault_dir, which the template seeding and the
 * watcher work on. Steps wrapped in TRY end set-up and pass their error to the caller, while a
 * failed database, template or attachment step is only logged or printed. The background parts
 * start last, after the final step that can fail set-up.
 */
#include "lib/setup.h"

#include <cstdio>
#include <system_error>

#include "config/config_fallback.h"
#include "config/config_file.h"
#include "config/resolve_in_dir.h"
#include "dev_log/dev_log.h"
#include "dev_log/dev_log_setup.h"
#include "lib/desktop_app.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "platform/autostart.h"

namespace halvo {

namespace {

// `format` must hold exactly one %s, which takes the error's text; the line end is added here.
void report(const char* format, const Error& error) {
    std::fprintf(stderr, format, error.message().c_str());
    std::fputc('\n', stderr);
}

// A missing path sets `ec` as well, so it counts as not readable and the steps that need the vault
// folder are skipped.
bool folder_status_readable(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
}

Result<void> show_or_create_main_window(DesktopApp& app, bool show) {
    if (WebWindow* window = app.shell()->find_window("main")) {
        // With `show` false an existing window is left as it is, neither hidden nor raised.
        if (show) {
            window->unminimize();
            window->show();
            window->focus();
        }
        return {};
    }
    TRY(app.shell()->create_window(main_window_spec(app, show)));
    return {};
}

void start_background_parts(DesktopApp& app) {
    if (app.hooks.start_sidecar) app.hooks.start_sidecar(app);
    if (app.hooks.check_for_update_in_background) app.hooks.check_for_update_in_background(app);
    if (app.hooks.start_telegram_bridge) app.hooks.start_telegram_bridge(app);
    dev_log_write(LogLevel::Info, "capture_bridge", "start");
    if (app.hooks.spawn_capture_bridge_thread) app.hooks.spawn_capture_bridge_thread(app);
    if (folder_status_readable(app.vault_dir)) {
        dev_log_write(LogLevel::Info, "watcher", "start", {dev_log_path_field("notes_dir", app.vault_dir)});
        if (app.hooks.spawn_watcher_thread) app.hooks.spawn_watcher_thread(app.vault_dir, app);
    }
}

Result<void> hand_over_deep_links(DesktopApp& app) {
    if (!app.hooks.initial_deep_links) return {};
    // A failure to read the links ends set-up; what handle_deep_link makes of a single link is not
    // looked at.
    auto urls = TRY(app.hooks.initial_deep_links());
    for (const auto& url : urls) {
        if (app.hooks.handle_deep_link) app.hooks.handle_deep_link(url);
    }
    return {};
}

}  // namespace

bool should_show_main_window(const std::vector<std::string>& arguments, bool run_in_tray,
                             bool launch_minimized_on_login) {
    for (const auto& argument : arguments) {
        // Starting hidden needs the tray preference too, because setup_app builds the icon only
        // when it is on; without it there would be no icon to bring the window back.
        if (argument == k_autostart_argument) return !(run_in_tray && launch_minimized_on_login);
    }
    return true;
}

Result<void> setup_app(DesktopApp& app) {
    const auto& data_dir = app.app_data_dir();
    // Opened first, so that the entries written from here on have a log to go to.
    open_dev_log(data_dir);
    dev_log_write(LogLevel::Info, "app", "setup_start", {dev_log_path_field("data_dir", data_dir)});

    auto config_path = config_file_path(data_dir);
    if (app.hooks.lock_app_data_dir) app.hooks.lock_app_data_dir(data_dir);
    HalvoConfig config = load_config_or_default(config_path);
    app.set_config(config);
    dev_log_write(LogLevel::Info, "app", "config_loaded",
                  {dev_log_path_field("config_path", config_path), log_field_bool("run_in_tray", config.ui.runInTray)});

    bool show = should_show_main_window(app.arguments(), config.ui.runInTray, config.ui.launchMinimizedOnLogin);
    // The window comes before the vault claim, so it already exists if the claim is refused; run()
    // then stops the shell and ends with status 1.
    TRY(show_or_create_main_window(app, show));
    // The web view starts loading the page as soon as the window exists, so what set-up needs
    // only later waits until then: starting the image library takes a few hundred milliseconds.
    if (app.hooks.init_image_optimizer) app.hooks.init_image_optimizer();

    // Used only in the log entry below; 0 when no hook supplies it.
    uint32_t dimensions = app.hooks.embedding_dimensions ? app.hooks.embedding_dimensions(config) : 0;
    app.vault_dir = resolve_in_dir(config.notesDir, data_dir);
    auto db_path = resolve_in_dir(config.dbPath, data_dir);
    // Claimed before the database is opened and before templates, attachments or the watcher get
    // to the folder, so a refused claim ends set-up without reaching them.
    TRY(app.vault_claim->claim(app.vault_dir));

    // Also false when no hook is set. Either way the result is logged and set-up goes on.
    bool database_ok = app.hooks.open_database && app.hooks.open_database(db_path, config);
    dev_log_write(LogLevel::Info, "app", "database_opened",
                  {dev_log_path_field("db_path", db_path), log_field_bool("ok", database_ok),
                   log_field_u32("embedding_dimensions", dimensions)});

    if (app.hooks.register_managed_state) app.hooks.register_managed_state(app);
    if (app.hooks.build_app_menu) TRY(app.hooks.build_app_menu(app));
    if (app.hooks.record_analytics_event) app.hooks.record_analytics_event("app_started");
    auto log_path = dev_log_path();
    dev_log_write(LogLevel::Info, "app", "started",
                  {dev_log_path_field("notes_dir", app.vault_dir), log_field_bool("run_in_tray", config.ui.runInTray),
                   log_path ? dev_log_path_field("log_path", *log_path) : log_field("log_path", "disabled")});

    if (folder_status_readable(app.vault_dir)) {
        if (app.hooks.ensure_default_templates) {
            if (auto seeded = app.hooks.ensure_default_templates(app.vault_dir); !seeded.ok()) {
                report("template seed error: %s", seeded.error());
            }
        }
        if (app.hooks.run_portable_attachment_sync) {
            if (auto synced = app.hooks.run_portable_attachment_sync(app); !synced.ok()) {
                report("attachment sync error: %s", synced.error());
            }
        }
    }
    TRY(hand_over_deep_links(app));
    // An error here returns before any of the background parts has been started.
    if (config.ui.runInTray) TRY(build_tray(app));
    start_background_parts(app);
    return {};
}

}  // namespace halvo
