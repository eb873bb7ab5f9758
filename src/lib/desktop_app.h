// The running desktop application as the shell's parts see it: the windows, the tray, the
// lifecycle flag, the vault claim and the hooks through which parts built elsewhere join the
// start-up. One object per process, created by run() on the main thread.
//
// Threads: the members are touched on the main thread, except `config()` and `lifecycle`, which
// any thread may read through their locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/halvo_config.h"
#include "context/app_context.h"
#include "state/app_state.h"
#include "core/result.h"
#include "lib/navigation_guard.h"
#include "state/vault_lock.h"
#include "menu/app_menu.h"
#include "menu/menu_actions.h"
#include "platform/instance_channel.h"
#include "platform/invoke.h"
#include "platform/opener.h"
#include "platform/shell.h"
#include "platform/tray_icon.h"

namespace halvo {

class DesktopApp;

// Whether the application object still exists, for what reaches it without owning it: the
// handle's emitter and hooks on worker threads, and work queued for the main thread, any of which
// may outlive the object at quit. The object ends it first thing in its destructor; a use still
// running holds that end back until it is done, and every later use finds nothing.
//
// Threads: with_app from any thread; app_on_main_thread and end on the main thread only.
class AppPresence {
public:
    explicit AppPresence(DesktopApp& app) : m_app(&app) {}
    AppPresence(const AppPresence&) = delete;
    AppPresence& operator=(const AppPresence&) = delete;

    // Runs `use` with the application and answers true while it exists; answers false, running
    // nothing, once it has gone. The application cannot go while `use` runs, so `use` must be
    // short and must never wait for the main thread.
    template <class Use>
    bool with_app(Use&& use) {
        std::shared_lock lock(m_mutex);
        if (!m_app) return false;
        use(*m_app);
        return true;
    }
    // The application, or null once it has gone. Only the main thread ends it, so there the
    // pointer stays good for the rest of the work in hand.
    DesktopApp* app_on_main_thread() const;
    // Waits for the uses still running, then makes every later one find nothing.
    void end();

private:
    mutable std::shared_mutex m_mutex;
    DesktopApp* m_app;
};

// The quitting flag: false from start-up, true once quitting has begun, never false again.
struct LifecycleState {
    std::mutex mutex;
    bool quitting = false;
};

// Where start-up reaches parts that live in other folders. An empty member skips its step; the
// order in which set-up calls them is fixed by setup_app.
struct StartupHooks {
    std::function<void()> init_image_optimizer;
    std::function<void(const std::filesystem::path& app_data_dir)> lock_app_data_dir;
    // Opens the database; false when it could not be opened (the start goes on without one).
    std::function<bool(const std::filesystem::path& db_path, const HalvoConfig& config)> open_database;
    std::function<uint32_t(const HalvoConfig& config)> embedding_dimensions;
    // Registers the managed state objects (after the vault claim and the database attempt).
    std::function<void(DesktopApp& app)> register_managed_state;
    std::function<Result<void>(DesktopApp& app)> build_app_menu;
    std::function<void(std::string_view event)> record_analytics_event;
    std::function<Result<void>(const std::filesystem::path& vault_dir)> ensure_default_templates;
    std::function<Result<void>(DesktopApp& app)> run_portable_attachment_sync;
    // The URLs the application was opened with, and the handler of each URL.
    std::function<Result<std::vector<std::string>>()> initial_deep_links;
    std::function<void(const std::string& url)> handle_deep_link;
    // Links a later launch handed over while this one runs: a JSON list of texts.
    std::function<void(const std::string& batch_json)> receive_deep_links;
    std::function<void(DesktopApp& app)> start_sidecar;
    std::function<void(DesktopApp& app)> check_for_update_in_background;
    std::function<void(DesktopApp& app)> start_telegram_bridge;
    std::function<void(DesktopApp& app)> spawn_capture_bridge_thread;
    std::function<void(const std::filesystem::path& vault_dir, DesktopApp& app)> spawn_watcher_thread;
    // Stops threads that write to the vault or the index (the watcher) before the claim on the
    // vault is released at the end of the run.
    std::function<void()> stop_vault_writers;
    // Used by quitting and the tray.
    std::function<void()> shutdown_sidecar;
    // Called by run() once the main loop has ended, before the application object goes: ends
    // what still runs in the background and waits, for a bounded time, until no task runs.
    std::function<void()> end_background_work;
    std::function<bool()> is_update_ready;
    std::function<Result<void>()> restart_to_update;
};

class DesktopApp {
public:
    DesktopApp(std::filesystem::path app_data_dir, std::vector<std::string> arguments);
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;
    ~DesktopApp();

    const std::filesystem::path& app_data_dir() const { return m_app_data_dir; }
    // Handed to what may outlive this object (see AppPresence); the same one for the whole run.
    const std::shared_ptr<AppPresence>& presence() const { return m_presence; }
    const std::vector<std::string>& arguments() const { return m_arguments; }

    // The configuration in force (a copy): AppState's once start-up has registered it, so that
    // set_config's changes are seen here too; until then the record start-up loaded. Any thread.
    HalvoConfig config() const;
    void set_config(HalvoConfig config);
    void set_app_state(std::shared_ptr<AppState> state);
    std::shared_ptr<AppState> app_state() const;

    // Set once the shell exists; window operations need it.
    Shell* shell() const { return m_shell.get(); }
    void set_shell(std::unique_ptr<Shell> shell) { m_shell = std::move(shell); }

    AppContext context;
    StartupHooks hooks;
    std::shared_ptr<LifecycleState> lifecycle = std::make_shared<LifecycleState>();
    std::shared_ptr<Opener> opener = std::make_shared<SystemOpener>();
    // The page calls' destination; by default the shell's own commands (shell_commands.h).
    InvokeHandler invoke_handler;
    std::unique_ptr<TrayIcon> tray;
    // Shared with AppState, whose set_config moves it when the notes folder changes.
    std::shared_ptr<VaultClaim> vault_claim = std::make_shared<VaultClaim>();
    // The application menu last installed (main thread), and where its items lead.
    std::optional<AppMenu> app_menu;
    std::shared_ptr<MenuHost> menu_host;
    std::unique_ptr<InstanceChannel> instance;
    ExternalOpenFilter external_filter;
    // The program a restart starts: the installed path noted at start (replacing the file there
    // does not change what /proc/self/exe names, which is the old program).
    std::filesystem::path restart_executable;
    // The vault folder resolved at start-up.
    std::filesystem::path vault_dir;

private:
    std::filesystem::path m_app_data_dir;
    std::vector<std::string> m_arguments;
    mutable std::mutex m_config_mutex;
    HalvoConfig m_config;
    std::shared_ptr<AppState> m_app_state;
    std::unique_ptr<Shell> m_shell;
    std::shared_ptr<AppPresence> m_presence;
};

// Runs `work` on the main thread and waits for it (inline when already there). Fails with the
// hand-over's error when the main loop has ended.
Result<void> run_on_main_thread(const std::function<Result<void>()>& work);

// The same with the application, for callers that do not own it. Fails as above, and with the
// same text when the application has gone before the work's turn came (the work then never runs).
Result<void> run_on_main_thread(std::shared_ptr<AppPresence> presence,
                                std::function<Result<void>(DesktopApp& app)> work);

// Queues `work` for the main thread (never inline); when its turn comes it runs only if the
// application still exists. Error: the hand-over's when the main loop has ended.
Result<void> post_to_main_thread(std::shared_ptr<AppPresence> presence, std::function<void(DesktopApp& app)> work);

}  // namespace halvo
