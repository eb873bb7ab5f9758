#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "config/resolve_in_dir.h"
#include "context/asset_table.h"
#include "context/page_server.h"
#include "dev_log/dev_log.h"
#include "lib/asset_scheme.h"
#include "lib/desktop_app.h"
#include "lib/lifecycle.h"
#include "lib/setup.h"
#include "lib/shell_commands.h"
#include "platform/main_thread.h"

namespace halvo {

namespace {

constexpr size_t k_context_stack_bytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The context is built on a thread with an 8 MiB stack, joined before the shell is built.
AppContext build_context_on_large_stack() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, k_context_stack_bytes);
    AppContext context;
    pthread_t thread;
    auto body = [](void* out) -> void* {
        *static_cast<AppContext*>(out) = build_app_context();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, &context) != 0) fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    return context;
}

SchemeResponse serve_page(const std::string& url) {
    // halvo-app://localhost/<path>[?query]
    std::string_view rest(url);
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
    auto loaded = load_config(config_file_path(data_dir));
    HalvoConfig config = loaded.ok() ? loaded.release_value() : default_config();
    return serve_asset(resolve_in_dir(config.notesDir, data_dir), url);
}

void open_external_url(DesktopApp& app, const std::string& url) {
    auto opener = app.opener;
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

ShellOptions shell_options(DesktopApp& app, std::chrono::steady_clock::time_point started) {
    ShellOptions options;
    options.data_dir = app.app_data_dir();
    options.page_scheme = std::string(k_page_scheme);
    options.page_host = std::string(k_page_host);
    options.page_handler = serve_page;
    options.asset_handler = [data_dir = app.app_data_dir()](const std::string& url) { return serve_vault_asset(data_dir, url); };
    if (!app.invoke_handler) app.invoke_handler = shell_command_handler(app);
    options.invoke_handler = app.invoke_handler;
    options.plugin_gate = [&app](const std::string& label, const std::string& plugin, const std::string& operation) {
        return capability_allows(app.context.capability, label, plugin, operation);
    };
    options.navigation = [&app](const std::string&, const std::string& url) {
        NavigationEffects effects{[&app](const std::string& external) { open_external_url(app, external); },
                                  &app.external_filter};
        return on_navigation(url, k_page_scheme, effects);
    };
    options.close_requested = [&app](const std::string& label) { return on_lifecycle_window_event(app, label); };
    options.exit_requested = [&app](int code) { return run_event_handler(app, {RunEvent::Kind::ExitRequested, code}); };
    options.opener = app.opener;
    char executable[4096];
    ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    std::string self = length > 0 ? std::string(executable, static_cast<size_t>(length)) : "halvo";
    options.autostart = std::make_shared<Autostart>(Autostart::default_dir(), self);
    options.window_icon_png = get_asset("/halvo-icon.png").value_or("");
    options.automation = env_is("HALVO_TEST_AUTOMATION", "1");
    options.report_first_paint = options.automation;
    options.page_painted = [started](const std::string& label) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "halvo: %s page painted %lld ms after start\n", label.c_str(), static_cast<long long>(ms));
        std::fflush(stderr);
    };
    return options;
}

}  // namespace

int run(int argc, char** argv) {
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> arguments(argv, argv + argc);
    auto data_dir = default_app_data_dir();
    if (!data_dir.ok()) fatal("error while running Halvo: " + data_dir.error().message());

    // A second process for the same data folder asks the first to show its window and ends.
    auto claim = claim_instance(data_dir.value(), "reopen");
    if (!claim.ok()) fatal("error while running Halvo: " + claim.error().to_string());
    if (claim->handed_over) return 0;

    if (auto gtk = init_gtk(); !gtk.ok()) fatal("error while running Halvo: " + gtk.error().message());
    auto app = std::make_unique<DesktopApp>(data_dir.value(), arguments);
    app->context = build_context_on_large_stack();
    app->instance = std::move(claim->primary);

    auto shell = Shell::create(shell_options(*app, started));
    if (!shell.ok()) fatal("error while running Halvo: " + shell.error().message());
    app->set_shell(std::move(shell.value()));
    DesktopApp* running = app.get();
    app->instance->listen([running](const std::string& request) {
        if (request == "reopen") run_event_handler(*running, {RunEvent::Kind::Reopen, std::nullopt});
    });

    // A termination request quits like the tray's Quit, so the vault claim is released in order.
    for (int signal_number : {SIGTERM, SIGINT}) {
        g_unix_signal_add(signal_number, [](gpointer data) -> gboolean {
            static_cast<DesktopApp*>(data)->shell()->request_exit(0);
            return G_SOURCE_CONTINUE;
        }, running);
    }

    bool setup_failed = false;
    (void)post_to_main_thread([running, &setup_failed] {
        auto result = setup_app(*running);
        if (result.ok()) return;
        std::fprintf(stderr, "Failed to setup app: set-up failed: %s\n", result.error().message().c_str());
        setup_failed = true;
        running->shell()->stop(1);
    });
    int code = app->shell()->run();
    app.reset();
    if (setup_failed) return 1;
    if (code == Shell::k_restart_exit_code) {
        execv("/proc/self/exe", argv);
        fatal(std::string("error while running Halvo: restart failed: ") + std::strerror(errno));
    }
    return code;
}

}  // namespace halvo
