// The vault synchronisation commands: `sync`, `sync_preserving_files` and `reindex`.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

class CommandTable;
struct AppState;

enum class VaultSyncCommand { Sync, SyncPreservingFiles, Reindex };

// The body shared by the three commands: copies the configuration (its lock released at once),
// resolves the notes folder against the application data folder, builds the context (layout mode
// and embedding client; `sync_preserving_files` never rewrites a note), runs the work under the
// database lock, then embeds the re-indexed pages with no lock held. A failed embedding writes
// "embedding error for {path}: {error}" to standard error and never fails the command.
// Answers the SyncResult's JSON. Errors: "database not initialized"; "notes folder not found:
// {path}"; the database's message.
Result<nlohmann::ordered_json> run_vault_sync_command(AppState& state, VaultSyncCommand command);

void register_index_commands(CommandTable& table);

}  // namespace halvo
