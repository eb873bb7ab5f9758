// Turns file events into synchronisation runs: the handler collects what changed, and a thread
// of the watcher's own starts one run for everything collected, at most once per window
// (run_throttle.h). A change that comes during a run, or within the window after one, is kept
// for the next run, which starts as soon as the window has passed. An empty note that a writer
// may still hold open waits for its writer (see RunThrottle), found empty by its file's size.
//
// Threads: on_vault_fs_event may be called from any thread (the file watcher's delivery
// thread); it never waits for a run. Runs happen one at a time on the watcher's thread. stop()
// (also run by the destructor) waits for a run in progress to end; changes still pending are
// dropped. Neither may be called from inside a run.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/result.h"
#include "watcher/inotify_watcher.h"
#include "watcher/run_throttle.h"
#include "watcher/watch_clock.h"

namespace halvo {

// One run over the changes collected since the previous one.
using VaultRun = std::function<void(const PendingChanges& changes)>;

class VaultWatcher {
public:
    // Starts the watcher's thread. `clock` must outlive the watcher. Throws std::system_error
    // when the thread cannot be created.
    VaultWatcher(VaultRun run, WatchClock& clock, std::chrono::milliseconds window = k_watcher_run_window);
    ~VaultWatcher();
    VaultWatcher(const VaultWatcher&) = delete;
    VaultWatcher& operator=(const VaultWatcher&) = delete;

    // The file watcher's handler. Errors are ignored; Create, Modify and Remove count for their
    // note paths only (see RunThrottle::record); Rescan always counts.
    void on_vault_fs_event(const Result<VaultFsEvent>& event);

    void stop();

private:
    void run_loop();

    VaultRun m_run;
    WatchClock& m_clock;
    std::mutex m_mutex;
    std::condition_variable m_signal;
    RunThrottle m_throttle;  // guarded by m_mutex
    bool m_stopping = false;  // guarded by m_mutex
    std::thread m_thread;     // declared last: it starts once everything above exists
};

}  // namespace halvo
