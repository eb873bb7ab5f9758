/*
 * Prepares what a process needs before it runs commands: the index connection, the idle state
 * objects and the hook that opens the index again later. Both ways of opening take the vector
 * width from the configuration's embedding sources, so start-up and a later reopen agree on it for
 * the same settings.
 */
#include "commands/app_wiring.h"

#include "commands/provider_auth_commands.h"
#include "config/resolve_in_dir.h"
#include "dev_log/dev_log.h"
#include "index/embedding_jobs.h"
#include "index/open_database.h"
#include "state/managed_state.h"
#include "terminal_auth/terminal_auth_state.h"
#include "updater/desktop_updater.h"

namespace halvo {

Result<DbConnection> open_index_connection(const HalvoConfig& config, const std::filesystem::path& db_path) {
    auto database = TRY(open_database(db_path, embedding_dimensions(embedding_sources(config))));
    return DbConnection(database.release());
}

DbConnection open_startup_connection(const HalvoConfig& config, const std::filesystem::path& data_dir) {
    auto database = open_startup_database(resolve_in_dir(config.dbPath, data_dir),
                                          embedding_dimensions(embedding_sources(config)));
    // A database that did not open becomes a connection around a null handle instead of an error,
    // so start-up carries on without an index.
    return DbConnection(database ? database->release() : nullptr);
}

void register_idle_state(AppHandle& app) {
    app.states().manage(std::make_shared<TerminalAuthState>());
    app.states().manage(std::make_shared<DesktopUpdaterState>());
    app.states().manage(std::make_shared<SpeechState>());
    app.states().manage(std::make_shared<TelegramBridgeState>());
}

void move_auth_env_values_at_startup(AppState& state) {
    auto moved = move_auth_env_values_to_secret_store(state);
    if (!moved.ok())
        dev_log_write(LogLevel::Warn, "provider_auth", "auth_env_move_failed", {log_error_field(moved.error())});
}

// The hook is open_index_connection, the form that returns its error, so a failed reopen can be
// reported to the caller.
void fill_index_hooks(AppHooks& hooks) { hooks.open_database = open_index_connection; }

}  // namespace halvo
