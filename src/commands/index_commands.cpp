/*
 * Runs three vault commands through one body, told apart only by an enum value. A copy of the
 * configuration becomes the context, the database callback does the work and fills a list of
 * pages, and that list is embedded once the callback has returned. The result is fixed before
 * embedding starts, so embedding errors do not show in the answer.
 */
#include "commands/index_commands.h"

#include <cstdio>
#include <unordered_map>

#include "commands/command_table.h"
#include "config/resolve_in_dir.h"
#include "index/embedding_jobs.h"
#include "index/sync_result_json.h"
#include "state/app_state.h"
#include "sync/run_settings.h"
#include "sync/vault_sync.h"

namespace halvo {

namespace {

// Sync and Reindex keep the layout mode that the configuration gives; only SyncPreservingFiles
// overrides it, turning `managed_layout` off whatever was resolved.
VaultSyncContext context_for(VaultSyncCommand command, const std::filesystem::path& notes_dir,
                             const HalvoConfig& config) {
    VaultSyncContext context = resolve_vault_sync_context(notes_dir, config);
    if (command == VaultSyncCommand::SyncPreservingFiles) context.managed_layout = false;
    return context;
}

// Embedding errors carry a page id but no path, so the paths are kept by id for the messages. If
// an id came twice, emplace would keep the first path.
void embed_after_sync(AppState& state, const EmbeddingClient& client, const std::vector<PageToEmbed>& pages) {
    if (pages.empty()) return;
    std::vector<std::string> page_ids;
    std::unordered_map<std::string, std::string> paths;
    for (const auto& page : pages) {
        page_ids.push_back(page.page_id);
        paths.emplace(page.page_id, page.file_path);
    }
    auto outcome = embed_pages(state, client, page_ids);
    if (!outcome.ok()) return;  // the database closed meanwhile: the back-fill tries again later
    for (const auto& error : outcome.value().errors) {
        std::fprintf(stderr, "embedding error for %s: %s\n", paths[error.page_id].c_str(), error.error.c_str());
    }
}

}  // namespace

Result<nlohmann::ordered_json> run_vault_sync_command(AppState& state, VaultSyncCommand command) {
    const HalvoConfig config = TRY(state.copy_config());
    const auto notes_dir = resolve_in_dir(config.notesDir, state.app_data_dir);
    const VaultSyncContext context = context_for(command, notes_dir, config);

    std::vector<PageToEmbed> to_embed;
    SyncResult result = TRY(state.with_db([&](sqlite3& db) -> Result<SyncResult> {
        // The outcome is held in `synced` rather than returned at once, so that the log is
        // truncated after a failed run too; the error still reaches the caller.
        auto synced = command == VaultSyncCommand::Reindex ? reindex_vault(context, db, to_embed)
                                                            : sync_vault(context, db, to_embed);
        // The run's last commit checkpointed its log, which otherwise stays as large as the run
        // made it while nothing more is written.
        truncate_log(db);
        return synced;
    }));
    // Without an embedding client the collected pages are simply dropped, and the answer is the
    // same.
    if (context.embedding_client) embed_after_sync(state, *context.embedding_client, to_embed);
    return to_json(result);
}

void register_index_commands(CommandTable& table) {
    const std::pair<const char*, VaultSyncCommand> commands[] = {
        {"sync", VaultSyncCommand::Sync},
        {"sync_preserving_files", VaultSyncCommand::SyncPreservingFiles},
        {"reindex", VaultSyncCommand::Reindex},
    };
    for (const auto& [name, command] : commands) {
        // `command` is captured by value because the handler runs after this function, and its
        // local array, are gone.
        table.add(name, CommandRun::Call, [command](CommandInputs& in) -> Result<nlohmann::ordered_json> {
            auto state = TRY(in.state<AppState>("state"));
            return run_vault_sync_command(*state, command);
        });
    }
}

}  // namespace halvo
