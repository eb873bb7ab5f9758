#include "desktop_wiring.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "state/app_handle.h"
#include "state/main_window.h"
#include "commands/app_wiring.h"
#include "commands/application_commands.h"
#include "commands/attachment_sync_commands.h"
#include "analytics/analytics.h"
#include "commands/analytics_commands.h"
#include "commands/command_table.h"
#include "commands/config_commands.h"
#include "commands/telegram_link_commands.h"
#include "config/config_file.h"
#include "image_optimization/image_optimizer.h"
#include "index/embedding_jobs.h"
#include "menu/app_menu.h"
#include "updater/desktop_updater.h"
#include "capture_bridge/capture_bridge_server.h"
#include "lib/app_menu_bar.h"
#include "lib/deep_link.h"
#include "lib/desktop_app.h"
#include "lib/shell_emitter.h"
#include "lib/update_restart.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "secure_storage/secret_backend.h"
#include "telegram/telegram_bridge.h"
#include "sidecar/sidecar_supervisor.h"
#include "speech/live_dictation.h"
#include "terminal_auth/terminal_auth_state.h"
#include "platform/main_thread.h"
#include "notes/note_templates.h"
#include "watcher/watcher_service.h"

namespace halvo {

namespace {

// The connection opened in the database step waits here until the state is registered.
struct PendingConnection {
    std::mutex mutex;
    DbConnection connection;
};

// How long the end of the run waits for tasks still running before it leaves them to the
// process's end: long enough for a task that is ending, short enough that quitting stays quick.
constexpr std::chrono::seconds k_quit_task_wait{2};

// The capture bridge's listener thread, joined when the run ends so it does not keep the
// application handle for ever. Main thread only, except `bridge`, which the lock guards.
class CaptureBridgeThread {
public:
    CaptureBridgeThread() = default;
    CaptureBridgeThread(const CaptureBridgeThread&) = delete;
    CaptureBridgeThread& operator=(const CaptureBridgeThread&) = delete;
    ~CaptureBridgeThread() { end(); }

    void start(std::shared_ptr<AppHandle> handle) {
        m_thread = std::thread([this, handle = std::move(handle)]() mutable {
            auto bound = bind_capture_bridge(std::move(handle));
            if (!bound.ok()) return;
            std::shared_ptr<CaptureBridge> bridge = bound.release_value();
            {
                std::lock_guard lock(m_mutex);
                if (m_ended) return;
                m_bridge = bridge;
            }
            bridge->serve();
        });
    }

    // Connections being served end on their own, within the bridge's read time limit.
    void end() {
        std::shared_ptr<CaptureBridge> bridge;
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            bridge = std::move(m_bridge);
        }
        if (bridge) bridge->stop();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::shared_ptr<CaptureBridge> m_bridge;
    bool m_ended = false;
};

// Invariant: never destroyed. A handle whose tasks outlived the quit's wait stays until the
// process ends rather than go on one of those tasks while the process tears down.
void keep_until_process_end(std::shared_ptr<AppHandle> handle) {
    static auto* const kept = new std::vector<std::shared_ptr<AppHandle>>;
    kept->push_back(std::move(handle));
}

void register_shell_commands(CommandTable& table, const std::shared_ptr<AppPresence>& presence) {
    table.add("open_settings", CommandRun::Call, [presence](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto tab = TRY(in.optional_string("tab"));
        TRY(open_settings(presence, tab));
        return nullptr;
    });
    table.add("close_settings", CommandRun::Call, [presence](CommandInputs&) -> Result<nlohmann::ordered_json> {
        TRY(close_settings(presence));
        return nullptr;
    });
}

}  // namespace

void wire_desktop_app(DesktopApp& app) {
    // The pool and the handle live for the whole process, like the application object.
    // What may outlive the application object (the handle, its tasks and hooks, commands on the
    // shell's workers) reaches it only through its presence.
    auto presence = app.presence();
    auto tasks = std::make_shared<TaskPool>();
    auto handle = std::make_shared<AppHandle>(std::make_shared<ShellEmitter>(presence), tasks);
    fill_index_hooks(handle->hooks());
    fill_telegram_hooks(handle);
    fill_analytics_hooks(*handle);
    app.hooks.record_analytics_event = [handle](std::string_view event) {
        (void)record_analytics_event(*handle, event, std::nullopt);
        // The last event of the run: delivered now, bounded by one request's time limit.
        if (event == "app_exited")
            if (auto client = handle->states().get<AnalyticsClient>()) client->flush();
    };
    app.hooks.lock_app_data_dir = [](const std::filesystem::path& data_dir) { *lock_app_data_dir() = data_dir; };
    // Resolving the token may wait on the keychain or a scrypt derivation: not on the main thread.
    app.hooks.start_telegram_bridge = [handle](DesktopApp&) {
        handle->tasks().spawn([weak = std::weak_ptr<AppHandle>(handle)] {
            if (auto app = weak.lock()) start_telegram_bridge(*app);
        });
    };
    handle->hooks().apply_tray_setting = [presence](bool run_in_tray) { return post_tray_setting(presence, run_in_tray); };
    handle->hooks().open_file = [presence](const std::filesystem::path& path) -> Result<void> {
        std::shared_ptr<Opener> opener;
        presence->with_app([&opener](DesktopApp& app) { opener = app.opener; });
        if (!opener) return Error("the application has ended");
        return opener->open_file(path);
    };
    // The vault watcher: started by set-up, moved by set_config when the notes folder changes.
    auto watcher = install_vault_watcher(handle);
    sync_attachments_when_notes_dir_changes(handle);
    app.hooks.spawn_watcher_thread = [watcher](const std::filesystem::path& vault_dir, DesktopApp& app) {
        // A configured vault (chosen at an earlier run, or written by hand) shows at once, even over
        // an empty index; an unconfigured start leaves the folder to the set-up wizard's own sync.
        auto state = app.app_state();
        const bool configured = state && is_configured(*state).value_or(false);
        start_vault_watcher(*watcher, vault_dir, configured ? FirstRun::AtOnce : FirstRun::AtOnceWhenIndexHasNotes);
    };
    app.hooks.stop_vault_writers = [watcher] { watcher->stop(); };
    app.hooks.init_image_optimizer = [] { (void)init_image_optimizer(); };
    // The sidecar: started once by set-up as a task, ended by quitting.
    app.hooks.start_sidecar = [handle](DesktopApp&) { handle->tasks().spawn([handle] { start_sidecar(handle); }); };
    // Quitting ends the sidecar and a terminal login still running (its whole process group).
    auto end_running_parts = [handle] {
        shutdown_sidecar();
        // An image job left running would still be inside libvips while the process tears down.
        (void)wait_for_image_optimizer_worker(std::chrono::seconds(5));
        // A recording closes its microphone now; its thread finishes before the process tears down.
        if (auto speech = handle->states().get<SpeechState>()) {
            stop_speech(*speech);
            (void)wait_for_dictation_end(*speech, std::chrono::seconds(5));
        }
        if (auto terminal = handle->states().get<TerminalAuthState>()) end_terminal_auth_process(*terminal);
        // The bot's long poll, so no loop outlives the state it reads.
        stop_telegram_bridge(*handle);
    };
    app.hooks.shutdown_sidecar = end_running_parts;
    handle->hooks().terminal_auth_window_exists = [presence] { return terminal_auth_window_exists(presence); };
    handle->hooks().open_terminal_auth_window = [presence] { return open_terminal_auth_window(presence); };
    handle->hooks().close_terminal_auth_window = [presence] { close_terminal_auth_window(presence); };
    // An update install stops the sidecar before it replaces the files.
    handle->hooks().shutdown_sidecar = [] { shutdown_sidecar(); };

    // The application menu: rebuilt from the page's reports, rendered on the main window.
    app.menu_host = desktop_menu_host(app, [handle] {
        handle->tasks().spawn([handle] {
            if (auto state = handle->states().get<DesktopUpdaterState>()) (void)run_desktop_update_check(*handle, *state, false);
        });
    });
    handle->hooks().install_app_menu = [presence](const AppMenu& menu) {
        return run_on_main_thread(presence, [&menu](DesktopApp& app) { return install_app_menu(app, menu); });
    };
    app.hooks.build_app_menu = [handle](DesktopApp& app) -> Result<void> {
        auto state = app.app_state();
        if (!state) return {};
        return build_app_menu(*handle, *state);
    };

    // Desktop updates: the background loop, the tray's and the exit path's restart, and the
    // restart itself on the main thread.
    app.hooks.check_for_update_in_background = [handle](DesktopApp&) { check_for_update_in_background(handle); };
    app.hooks.is_update_ready = [handle] { return is_update_ready(*handle); };
    app.hooks.restart_to_update = [handle] { return restart_to_update(*handle); };
    handle->hooks().restart_application = [presence](const std::filesystem::path& executable) -> Result<void> {
        return post_to_main_thread(presence, [executable](DesktopApp& app) { restart_into(app, executable); });
    };
    // Captures: the bridge's thread lives until the run ends; deep links, the first launch's
    // and those later launches hand over, end in handle_deep_link.
    auto main_window = std::make_shared<MainWindowHost>();
    main_window->show = [presence] { return run_on_main_thread(presence, show_main_window); };
    handle->states().manage(main_window);
    auto capture_bridge = std::make_shared<CaptureBridgeThread>();
    app.hooks.spawn_capture_bridge_thread = [handle, capture_bridge](DesktopApp&) { capture_bridge->start(handle); };
    // Ends what may still hold the handle, so that the handle and its pool go on the main thread
    // once the application object drops its hooks (a pool cannot join a worker from itself).
    // The ending steps again, since a run can end without the quit that takes them.
    app.hooks.end_background_work = [handle, capture_bridge, end_running_parts] {
        capture_bridge->end();
        end_running_parts();
        if (!handle->tasks().wait_idle_for(k_quit_task_wait)) keep_until_process_end(handle);
    };
    app.hooks.initial_deep_links = [&app]() -> Result<std::vector<std::string>> { return deep_link_arguments(app.arguments()); };
    app.hooks.handle_deep_link = [handle](const std::string& url) { (void)handle_deep_link(handle, url); };
    app.hooks.receive_deep_links = [handle](const std::string& batch) { deep_link_listener(handle, batch); };
    app.hooks.ensure_default_templates = [](const std::filesystem::path& vault_dir) {
        return ensure_default_templates(vault_dir);
    };
    // The store synchronisation runs once the window is up, off the main thread, so a large store
    // never holds the first paint; commands that need the database wait only for its rebuild.
    app.hooks.run_portable_attachment_sync = [handle](DesktopApp& app) -> Result<void> {
        auto state = app.app_state();
        if (!state) return {};
        handle->tasks().spawn([state] {
            if (auto synced = run_portable_attachment_sync(*state, attachment_sync_hooks()); !synced.ok())
                std::fprintf(stderr, "attachment sync error: %s\n", synced.error().message().c_str());
        });
        return {};
    };

    auto table = std::make_shared<CommandTable>();
    register_headless_commands(*table);
    register_shell_commands(*table, presence);

    app.invoke_handler = [handle, table, tasks](InvokeRequest request, InvokeReply reply) {
        Reply sink([reply](Answer answer) {
            if (answer.kind == Answer::Kind::Resolve) reply.resolve(answer.text);
            else reply.reject(answer.text);
        });
        invoke_command(*table, Invocation{request.command, Payload::json(request.payload_json), sink, handle});
    };

    auto pending = std::make_shared<PendingConnection>();
    app.hooks.embedding_dimensions = [](const HalvoConfig& config) {
        return embedding_dimensions(embedding_sources(config));
    };
    app.hooks.open_database = [pending](const std::filesystem::path& db_path, const HalvoConfig& config) {
        auto opened = open_index_connection(config, db_path);
        if (!opened.ok()) return false;
        std::lock_guard lock(pending->mutex);
        pending->connection = opened.release_value();
        return true;
    };
    app.hooks.register_managed_state = [handle, pending](DesktopApp& app) {
        DbConnection connection;
        {
            std::lock_guard lock(pending->mutex);
            connection = std::move(pending->connection);
        }
        auto state = std::make_shared<AppState>(config_file_path(app.app_data_dir()), app.app_data_dir(),
                                                std::move(connection), app.config());
        state->vault_claim = app.vault_claim;
        handle->states().manage(state);
        register_idle_state(*handle);
        move_auth_env_values_at_startup(*state);
        app.set_app_state(state);
    };
}

}  // namespace halvo
