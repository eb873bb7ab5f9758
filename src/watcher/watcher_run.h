// One run of the application's vault watcher: bring the index in step with the vault after the
// changes the watcher collected, tell the UI, and start the embedding back-fill.
#pragma once

#include <filesystem>
#include <memory>

#include "state/emitter.h"
#include "index/embedding_backfill.h"
#include "state/app_state.h"
#include "watcher/run_throttle.h"

namespace halvo {

enum class WatcherRunOutcome {
    Synced,       // the changed notes, or the whole vault, were synchronised; `notes_changed` sent
    Unchanged,    // every changed note already matches the index: nothing written, nothing sent
    NoDatabase,   // no database open: nothing run, `notes_changed` sent all the same
    NotInForce,   // `notes_dir` is no longer the configured vault: nothing run, nothing sent
};

// In this order, with the configuration lock held only to copy the record and never together
// with the database lock:
// 1. Copies the configuration and builds the synchronisation context for `notes_dir`.
// 2. Under the database lock: when the configured vault folder (re-read under that lock) is no
//    longer `notes_dir`, stops (NotInForce), so a watcher that is being replaced never writes one
//    vault's notes into the database of another. When `changes` is no rescan, brings the changed
//    notes alone in step (sync_changed_notes): when every one already matches the index, stops
//    (Unchanged), so the events of the synchronisation's own id write-backs end here; otherwise
//    the run is Synced. A rescan, or changes the notes alone cannot settle, run sync_vault. Results
//    and errors are dropped (the next run retries what failed).
// 3. Sends `notes_changed` with a null payload (its failure ignored).
// 4. When an embedding endpoint resolves and `backfill` is given, asks it for a pass (at most one
//    runs; a request during a pass runs one more afterwards), which embeds the pages just
//    re-indexed along with any other page without a vector. The synchronisation itself makes no
//    embedding requests, so the watcher is free again as soon as the index is.
// Runs on the caller's thread; `state` is kept alive by the back-fill while it runs.
WatcherRunOutcome run_watcher_sync(const std::shared_ptr<AppState>& state, Emitter& emitter,
                                   const std::filesystem::path& notes_dir, const PendingChanges& changes,
                                   EmbeddingBackfill* backfill = nullptr);

}  // namespace halvo
