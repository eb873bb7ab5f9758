// What every process that runs commands prepares, the desktop application and halvo-cli alike:
// the index connection for AppState (opened as start-up does), the idle managed state, and the
// hooks through which set_config reopens the database.
#pragma once

#include <filesystem>

#include "state/app_handle.h"
#include "config/halvo_config.h"
#include "core/result.h"
#include "state/app_state.h"

namespace halvo {

// Opens and migrates the index database at `db_path` with the vector width the configuration
// gives. Errors: those of open_database ("opening db {path}" and the others).
Result<DbConnection> open_index_connection(const HalvoConfig& config, const std::filesystem::path& db_path);

// The start-up form: the database at the configured dbPath (resolved against `data_dir`), with the
// "database_opened" log line; an empty connection when it cannot be opened, so database commands
// answer "database not initialized".
DbConnection open_startup_connection(const HalvoConfig& config, const std::filesystem::path& data_dir);

// Registers the managed objects that start idle: TerminalAuthState, DesktopUpdaterState,
// SpeechState and TelegramBridgeState, in that order.
void register_idle_state(AppHandle& app);

// Moves authentication values that an older configuration file still holds into the secret store
// (move_auth_env_values_to_secret_store); a failure is logged ("provider_auth.auth_env_move_failed")
// and leaves the file as it was. Call once the state is made, before commands run.
void move_auth_env_values_at_startup(AppState& state);

// Fills the hooks of the index subsystem (set_config's database reopen).
void fill_index_hooks(AppHooks& hooks);

}  // namespace halvo
