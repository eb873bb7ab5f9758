#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_file.h"
#include "core/freed_memory.h"
#include "core/json_reader.h"
#include "dev_log/dev_log_setup.h"
#include "lib/deep_link.h"
#include "lib/desktop_app.h"
#include "lib/desktop_shell.h"
#include "lib/lifecycle.h"
#include "lib/setup.h"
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

}  // namespace

int run(int argc, char** argv, const DesktopWiring& wire) {
    auto started = std::chrono::steady_clock::now();
    // The first index of a large vault, or an import, must not leave its peak with the idle
    // program (its jobs end with release_freed_memory).
    limit_kept_free_memory();
    // The environment is settled while this is the only thread: GTK's and WebKit's workers read it.
    decide_dev_log_env();
    std::vector<std::string> arguments(argv, argv + argc);
    auto data_dir = default_app_data_dir();
    if (!data_dir.ok()) fatal("error while running Halvo: " + data_dir.error().message());

    // A second process for the same data folder asks the first to show its window, or hands it
    // the links it was opened with (one JSON list), and ends.
    auto links = deep_link_arguments(arguments);
    auto claim = claim_instance(data_dir.value(), links.empty() ? "reopen" : dump_compact(nlohmann::json(links)));
    if (!claim.ok()) fatal("error while running Halvo: " + claim.error().to_string());
    if (claim->handed_over) return 0;

    if (auto gtk = init_gtk(); !gtk.ok()) fatal("error while running Halvo: " + gtk.error().message());
    auto app = std::make_unique<DesktopApp>(data_dir.value(), arguments);
    char executable[4096];
    ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length > 0) app->restart_executable = std::string(executable, static_cast<size_t>(length));
    app->context = build_context_on_large_stack();
    app->instance = std::move(claim->primary);
    if (wire) wire(*app);

    auto shell = Shell::create(desktop_shell_options(*app, started));
    if (!shell.ok()) fatal("error while running Halvo: " + shell.error().message());
    app->set_shell(std::move(shell.value()));
    DesktopApp* running = app.get();
    app->instance->listen([running](const std::string& request) {
        if (request == "reopen") run_event_handler(*running, {RunEvent::Kind::Reopen, std::nullopt});
        else if (request.starts_with('[') && running->hooks.receive_deep_links) running->hooks.receive_deep_links(request);
    });

    // A termination request quits like the tray's Quit, so the vault claim is released in order.
    // The sources stay to the process's end (removing them would let a late signal kill it
    // mid-teardown), so they reach the application through its presence.
    for (int signal_number : {SIGTERM, SIGINT}) {
        g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal_number, [](gpointer data) -> gboolean {
            if (DesktopApp* app = (*static_cast<std::shared_ptr<AppPresence>*>(data))->app_on_main_thread())
                app->shell()->request_exit(0);
            return G_SOURCE_CONTINUE;
        }, new std::shared_ptr<AppPresence>(app->presence()), [](gpointer data) {
            delete static_cast<std::shared_ptr<AppPresence>*>(data);
        });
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
    std::string restart = app->restart_executable.empty() ? "/proc/self/exe" : app->restart_executable.string();
    if (app->hooks.end_background_work) app->hooks.end_background_work();
    app.reset();
    if (setup_failed) return 1;
    if (code == Shell::k_restart_exit_code) {
        execv(restart.c_str(), argv);
        fatal(std::string("error while running Halvo: restart failed: ") + std::strerror(errno));
    }
    return code;
}

}  // namespace halvo
