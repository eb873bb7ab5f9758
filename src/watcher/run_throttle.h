// Which vault changes are waiting for a synchronisation, and when the next one may start.
//
// Runs start at most once per window: a change that comes within the window of the last run
// waits until the window has passed and then runs, together with every other change that came
// meanwhile. Nothing is dropped, so after any burst of changes one last run sees the vault as
// the burst left it.
//
// A plain value: its owner serialises every call (VaultWatcher holds its lock around them).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "sync/vault_walk.h"
#include "watcher/inotify_watcher.h"
#include "watcher/watch_clock.h"

namespace halvo {

// At least this long between the starts of two runs.
inline constexpr std::chrono::milliseconds k_watcher_run_window{1500};

// What changed since the last run started.
struct PendingChanges {
    bool rescan = false;                          // anything may have changed: look at the whole vault
    std::set<std::filesystem::path> notes;        // notes created, written or removed
    bool empty() const { return !rescan && notes.empty(); }
    bool operator==(const PendingChanges&) const = default;
};

class RunThrottle {
public:
    using time_point = WatchClock::time_point;

    explicit RunThrottle(std::chrono::milliseconds window = k_watcher_run_window) : m_window(window) {}

    // Adds one event. Create, Modify and Remove count only for their note paths (is_note_path,
    // vault_walk.h); an event with
    // none is ignored. Rescan always counts. Answers whether anything was added.
    bool record(const VaultFsEvent& event);

    // When the pending changes may run: the end of the window after the last run, or at once when
    // no run happened yet. None when nothing is pending.
    std::optional<time_point> due() const;

    // When something is pending and its time has come at `now`: the pending changes, handed over
    // (nothing is pending afterwards) with `now` recorded as the start of a run. Otherwise none.
    std::optional<PendingChanges> take(time_point now);

private:
    std::chrono::milliseconds m_window;
    std::optional<time_point> m_last_run;
    PendingChanges m_pending;
};

}  // namespace halvo
