#include "watcher/watcher_run.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "config/resolve_in_dir.h"
#include "index/embedding_jobs.h"
#include "sync/run_settings.h"
#include "sync/vault_sync.h"
#include "sync/vault_sync_context.h"

namespace halvo {

namespace {

bool is_vault_in_force(const AppState& state, const std::filesystem::path& notes_dir) {
    auto config = state.copy_config();
    return config.ok() && resolve_in_dir(config->notesDir, state.app_data_dir) == notes_dir;
}

}  // namespace

WatcherRunOutcome run_watcher_sync(const std::shared_ptr<AppState>& state, Emitter& emitter,
                                   const std::filesystem::path& notes_dir, const PendingChanges& changes,
                                   EmbeddingBackfill* backfill) {
    auto config = state->copy_config();
    if (!config.ok()) return WatcherRunOutcome::NotInForce;
    VaultSyncContext context = resolve_vault_sync_context(notes_dir, config.value());
    context.embedding_client.reset();

    std::vector<PageToEmbed> ignored;
    std::string checkpoint_due;  // the database file, when a checkpoint waits for the event
    auto outcome = state->with_db([&](sqlite3& db) -> Result<WatcherRunOutcome> {
        if (!is_vault_in_force(*state, notes_dir)) return WatcherRunOutcome::NotInForce;
        HeldCheckpoint checkpoint(db);
        const auto note_checkpoint = [&] {
            const char* file = sqlite3_db_filename(&db, "main");
            if (checkpoint.checkpoint_due() && file) checkpoint_due = file;
        };
        if (!changes.rescan) {
            SyncResult result;
            auto synced = sync_changed_notes(context, db, changes.notes, result, ignored);
            note_checkpoint();
            if (synced.ok() && synced.value() == ChangedNotesOutcome::Unchanged) return WatcherRunOutcome::Unchanged;
            if (synced.ok() && synced.value() == ChangedNotesOutcome::Synced) return WatcherRunOutcome::Synced;
        }
        (void)sync_vault(context, db, ignored);
        note_checkpoint();
        return WatcherRunOutcome::Synced;
    });
    WatcherRunOutcome result = outcome.ok() ? outcome.value() : WatcherRunOutcome::NoDatabase;
    if (result != WatcherRunOutcome::NotInForce && result != WatcherRunOutcome::Unchanged) {
        (void)emitter.emit("notes_changed", "null");
        if (backfill && embedding_endpoint(config.value())) backfill->request(state);
    }
    // Copying the log into the database is no part of what the event reports. The bulk is copied
    // without the database lock; what is left, and the log's file, once the run is over, so that
    // a large change leaves no log the size of what it wrote.
    if (!checkpoint_due.empty()) {
        checkpoint_database(checkpoint_due);
        (void)state->with_db([](sqlite3& db) -> Result<void> {
            truncate_log(db);
            return {};
        });
    }
    return result;
}

}  // namespace halvo
