// The application handle: what a command reaches besides its arguments. It carries the
// managed-state registry, the emit helper, the asynchronous run time and the hooks through which
// configuration changes reach parts that live elsewhere (database, tray, bot, analytics).
//
// One handle lives for the whole run and is shared (std::shared_ptr) by the shell, the
// dispatcher and every task that needs it. The handle owns its task pool. An orderly end stops
// what runs, waits for the pool to be idle and then drops the handle, so the handle and its pool
// go on that thread; a task still holding the handle would destroy both on its own worker
// instead (TaskPool allows it, but the states then go on a worker). Hooks are filled before the
// first call is dispatched and only read afterwards; an empty hook means the part it reaches is not in this build or this
// process (the command-line tool has no tray), and its step is skipped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "state/emitter.h"
#include "state/state_registry.h"
#include "state/task_pool.h"
#include "config/halvo_config.h"
#include "core/result.h"
#include "state/app_state.h"

namespace halvo {

class AppHandle;
class TelegramBotApi;    // telegram/bot_api.h
struct TelegramPollTask;
struct TelegramUpdate;   // telegram/telegram_records.h
struct AiRunMetrics;  // runs/ai_run_metrics.h
struct AppMenu;  // the menu model (menu)

struct AppHooks {
    // Opens the index database at `db_path` for `config` (the width of its vectors taken from
    // that record). set_config installs the connection after the save, or closes it when the
    // save fails. The error's own message is what set_config answers.
    std::function<Result<DbConnection>(const HalvoConfig& config, const std::filesystem::path& db_path)> open_database;

    // Hands the new tray setting to the main thread. An error means the hand-over itself failed;
    // what the main thread does later is not reported.
    std::function<Result<void>(bool run_in_tray)> apply_tray_setting;

    // Restarts the Telegram bridge from the configuration in force.
    std::function<void()> start_telegram_bridge;

    // Starts the bot's long-poll loop with the bridge's Bot API client (token, address, HTTP
    // client) and hands back its task, or null when it cannot run. Empty: the bridge stays stopped.
    std::function<std::shared_ptr<TelegramPollTask>(const TelegramBotApi& api)> spawn_telegram_poll_task;

    // Handles one update of the bot's long poll, in the loop's thread; its error is reported by the
    // loop. It should give up soon once api.stopped(). Empty while message handling is not in this
    // build: the loop is then not started, so no update is fetched and dropped unhandled.
    std::function<Result<void>(AppHandle& app, const TelegramBotApi& api, const TelegramUpdate& update)>
        handle_telegram_update;

    // Told after a save that changed the resolved notes folder.
    std::function<void(const std::filesystem::path& notes_dir)> notes_dir_changed;

    // Records a usage-analytics event. Empty in a build without an analytics key, where every
    // event is dropped and recording succeeds.
    std::function<Result<void>(std::string_view name, const std::optional<nlohmann::json>& props)>
        record_analytics_event;

    // Records the usage-analytics event "ai_run_finished" for a run whose end was just stored
    // (never for an aborted run). The caller ignores the result. Empty: nothing is recorded.
    std::function<Result<void>(std::string_view run_id, std::string_view status, const std::optional<std::string>& error,
                               const AiRunMetrics* metrics)>
        track_ai_run_finished;
    // Installs a newly built application menu in place of the one before (waits for the main
    // thread). Empty where there is no window: the menu is then built and dropped.
    std::function<Result<void>(const AppMenu& menu)> install_app_menu;

    // Hands a local file to the desktop's default application for its type (the caller has
    // decided it may be opened). Empty where there is no desktop: opening fails.
    std::function<Result<void>(const std::filesystem::path& path)> open_file;

    // Stops the AI sidecar and waits for it to end. Empty while no sidecar is part of the build.
    std::function<void()> shutdown_sidecar;

    // Asks the shell to end the run and start the program again from `executable`; answers at
    // once, the restart happens on the main thread. Error: the shell no longer takes requests.
    std::function<Result<void>(const std::filesystem::path& executable)> restart_application;

    // The Terminal Login window "terminal-auth", as the terminal login reaches it from any thread:
    // whether it exists; show and focus it, or create it when missing (the shell's error text
    // when that fails); close it when it exists. Empty where there is no window: it never
    // exists, opening fails, closing does nothing.
    std::function<Result<bool>()> terminal_auth_window_exists;
    std::function<Result<void>()> open_terminal_auth_window;
    std::function<void()> close_terminal_auth_window;
};

class AppHandle {
public:
    AppHandle(std::shared_ptr<Emitter> emitter, std::shared_ptr<TaskPool> tasks)
        : m_emitter(std::move(emitter)), m_tasks(std::move(tasks)) {}
    AppHandle(const AppHandle&) = delete;
    AppHandle& operator=(const AppHandle&) = delete;

    StateRegistry& states() { return m_states; }
    Emitter& emitter() { return *m_emitter; }
    TaskPool& tasks() { return *m_tasks; }
    AppHooks& hooks() { return m_hooks; }
    const AppHooks& hooks() const { return m_hooks; }

private:
    std::shared_ptr<Emitter> m_emitter;
    std::shared_ptr<TaskPool> m_tasks;
    AppHooks m_hooks;
    // Declared last so managed objects go away before the emitter and the pool they may use.
    StateRegistry m_states;
};

// Sends an event through the handle's emitter; the error, if any, is returned for the caller to
// ignore or log.
inline Result<void> emit_app_event(AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
    return emit_event(app.emitter(), event, payload);
}

}  // namespace halvo
