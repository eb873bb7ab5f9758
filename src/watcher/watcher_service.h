// The application's vault watcher: at most one at a time, watching the vault folder in force.
//
// Start-up starts it on the vault folder it resolved; a saved configuration whose notes folder
// differs moves it to the new folder (starting one when none runs, as after the first-run set-up
// creates the folder). Each watcher is an InotifyWatcher feeding a VaultWatcher whose runs are
// run_watcher_sync; a watcher's first run looks at the whole vault (a rescan), since changes made
// before it watched sent no event. It runs as soon as the watcher starts when the index (shared by
// every vault) holds any note, which may be the previous folder's, and always at a start-up over a
// configured vault; on an index with no note yet, when the set-up wizard chose the folder (it
// synchronises the vault itself and counts what it added), it waits for the first event.
//
// Threads: any thread may call watch() and stop(); they are serialised. Both wait for a run in
// progress, so neither may be called from inside a run, nor from a thread the emitter waits for
// while it sends `notes_changed`.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "state/app_handle.h"
#include "core/result.h"
#include "index/embedding_backfill.h"
#include "watcher/inotify_watcher.h"
#include "watcher/vault_watcher.h"
#include "watcher/watch_clock.h"

namespace halvo {

// When a new watcher's first run (a rescan) happens.
enum class FirstRun {
    AtOnce,                   // start-up over a configured vault: the index must show it now
    AtOnceWhenIndexHasNotes,  // a move to another folder: a first set-up's sync indexes an empty index
};

class WatcherService {
public:
    // `clock` must outlive the service. The service keeps `app` (for AppState and the emitter).
    explicit WatcherService(std::shared_ptr<AppHandle> app, WatchClock& clock = steady_watch_clock(),
                            std::chrono::milliseconds window = k_watcher_run_window);
    ~WatcherService();
    WatcherService(const WatcherService&) = delete;
    WatcherService& operator=(const WatcherService&) = delete;

    // Watches `notes_dir`, its first run as `first_run` says. The watcher of another folder is
    // stopped first (its run in progress ends, its pending changes are dropped); the same folder
    // already watched: nothing changes.
    // Errors (no watcher runs afterwards): "application state not registered"; the watch's
    // (InotifyWatcher::start); the system's text when the run thread cannot be started.
    Result<void> watch(const std::filesystem::path& notes_dir, FirstRun first_run = FirstRun::AtOnceWhenIndexHasNotes);

    // Stops the watcher, if any, and the embedding back-fill its runs asked for (joined). Idempotent.
    void stop();

    // The folder watched now, none when no watcher runs.
    std::optional<std::filesystem::path> watched_folder() const;

private:
    struct Running {
        std::filesystem::path notes_dir;
        std::unique_ptr<VaultWatcher> runs;
        std::unique_ptr<InotifyWatcher> events;  // feeds `runs`: stopped first
    };
    void stop_locked();

    std::shared_ptr<AppHandle> m_app;
    WatchClock& m_clock;
    std::chrono::milliseconds m_window;
    mutable std::mutex m_mutex;
    std::optional<Running> m_running;  // guarded by m_mutex
    // One back-fill for every watcher of the service, so moving to another folder starts no
    // second one. Guarded by m_mutex; replaced only by stop().
    std::unique_ptr<EmbeddingBackfill> m_backfill = std::make_unique<EmbeddingBackfill>();
};

// watch(), writing "watcher watch error: {}" (the error's text) to standard error on failure; the
// application goes on without a watcher. The start-up hook and the notes-folder hook call it.
void start_vault_watcher(WatcherService& service, const std::filesystem::path& notes_dir,
                         FirstRun first_run = FirstRun::AtOnceWhenIndexHasNotes);

// Makes the application's watcher service and points set_config's notes-folder hook at it (the
// hook holds it weakly, writes the diagnostic-log line "watcher" "start" with `notes_dir` and
// calls start_vault_watcher). The caller keeps the service, calls start_vault_watcher from its
// start-up hook, and stops or drops the service before the end of the process.
std::shared_ptr<WatcherService> install_vault_watcher(const std::shared_ptr<AppHandle>& app);

}  // namespace halvo
