/*
 * Connects the shell to the application by filling one ShellOptions record with callbacks. Page
 * requests are answered from the embedded assets and vault requests from the folder the
 * configuration names, while page calls, navigation, close and exit requests are passed on to the
 * application's own handlers. Most callbacks keep a reference to the application and read its
 * members when they run, not when the record is built.
 */
#include "lib/desktop_shell.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/config_file.h"
#include "config/resolve_in_dir.h"
#include "context/asset_table.h"
#include "context/page_server.h"
#include "dev_log/dev_log.h"
#include "lib/app_menu_bar.h"
#include "lib/asset_scheme.h"
#include "lib/desktop_app.h"
#include "lib/lifecycle.h"
#include "lib/shell_commands.h"

namespace halvo {

namespace {

SchemeResponse serve_page(const std::string& url) {
    // halvo-app://localhost/<path>[?query]
    std::string_view rest(url);
    // Cuts the URL down step by step: "localhost/a.js?v=2" remains after the scheme, "a.js?v=2"
    // after the first slash, and "a.js" is looked up. With no slash after the host the path is
    // empty.
    size_t scheme_end = rest.find("://");
    rest = scheme_end == std::string_view::npos ? rest : rest.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    path = path.substr(0, path.find_first_of("?#"));
    auto served = serve_embedded_asset(path);
    if (!served) return {404, "not found", {}};
    SchemeResponse response{200, std::move(served->body), {{"Content-Type", served->content_type}}};
    if (!served->security_policy.empty()) response.headers.emplace_back("Content-Security-Policy", served->security_policy);
    return response;
}

// The vault is read from the configuration file on every request, so a changed notes folder
// takes effect at once.
SchemeResponse serve_vault_asset(const std::filesystem::path& data_dir, const std::string& url) {
    // A configuration that fails to load does not fail the request; the default notes folder is
    // used instead.
    auto loaded = load_config(config_file_path(data_dir));
    HalvoConfig config = loaded.ok() ? loaded.release_value() : default_config();
    return serve_asset(resolve_in_dir(config.notesDir, data_dir), url);
}

void open_external_url(DesktopApp& app, const std::string& url) {
    auto opener = app.opener;
    // The job runs on a worker and takes its own share of the opener, so it needs nothing from the
    // application object once queued.
    app.shell()->workers().submit([opener, url] {
        auto opened = opener->open_url(url);
        if (!opened.ok()) {
            dev_log_write(LogLevel::Warn, "external_links", "open_failed",
                          {log_field_str("url", url), log_field_str("error", opened.error().message())});
        }
    });
}

bool env_is(const char* name, std::string_view value) {
    const char* text = std::getenv(name);
    return text && value == text;
}

}  // namespace

ShellOptions desktop_shell_options(DesktopApp& app, std::chrono::steady_clock::time_point started) {
    ShellOptions options;
    options.data_dir = app.app_data_dir();
    options.page_scheme = std::string(k_page_scheme);
    options.page_host = std::string(k_page_host);
    options.page_handler = serve_page;
    options.asset_handler = [data_dir = app.app_data_dir()](const std::string& url) { return serve_vault_asset(data_dir, url); };
    // A handler set earlier is kept; otherwise the default is stored in the application too, so
    // both hold the same commands.
    if (!app.invoke_handler) app.invoke_handler = shell_command_handler(app);
    options.invoke_handler = app.invoke_handler;
    options.plugin_gate = [&app](const std::string& label, const std::string& plugin, const std::string& operation) {
        return capability_allows(app.context.capability, label, plugin, operation);
    };
    options.navigation = [&app](const std::string&, const std::string& url) {
        // The effects are built anew for each navigation, but the filter they point to belongs to
        // the application, so what it remembers carries over from one navigation to the next.
        NavigationEffects effects{[&app](const std::string& external) { open_external_url(app, external); },
                                  &app.external_filter};
        return on_navigation(url, k_page_scheme, effects);
    };
    options.close_requested = [&app](const std::string& label) { return on_lifecycle_window_event(app, label); };
    // The code travels with the event because run_event_handler compares it with the restart code
    // to tell a restart from an ordinary exit.
    options.exit_requested = [&app](int code) { return run_event_handler(app, {RunEvent::Kind::ExitRequested, code}); };
    options.window_created = [&app](WebWindow& window) { attach_app_menu(app, window); };
    options.opener = app.opener;
    char executable[4096];
    // readlink writes no terminating zero, so the text is built from the returned length. On
    // failure that is -1, and the bare name "halvo" is used for autostart.
    ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    std::string self = length > 0 ? std::string(executable, static_cast<size_t>(length)) : "halvo";
    options.autostart = std::make_shared<Autostart>(Autostart::default_dir(), self);
    options.window_icon_png = get_asset("/halvo-icon.png").value_or("");
    options.automation = env_is("HALVO_TEST_AUTOMATION", "1");
    options.report_first_paint = options.automation;
    options.scripted_dialogs = scripted_dialog_answers_from_environment();
    // The start time is copied into the callback, which may run long after this function has
    // returned.
    options.page_painted = [started](const std::string& label) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "halvo: %s page painted %lld ms after start\n", label.c_str(), static_cast<long long>(ms));
        std::fflush(stderr);
    };
    return options;
}

}  // namespace halvo
