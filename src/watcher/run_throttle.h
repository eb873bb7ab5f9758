// Which vault changes are waiting for a synchronisation, and when the next one may start.
//
// Runs start at most once per window: a change that comes within the window of the last run
// waits until the window has passed and then runs, together with every other change that came
// meanwhile. Nothing is dropped, so after any burst of changes one last run sees the vault as
// the burst left it.
//
// An empty note that a writer may still hold open (VaultFsEvent::writing) is held back: editors
// that save by truncating the file and writing it again show it empty for a moment, and a run
// then would index the empty text (and, in the managed layout, write its ids over the file the
// writer is still filling). It runs once the writer closes it, data arrives, or a window after it
// was first held back, whichever comes first; the other notes run without it.
//
// A plain value: its owner serialises every call (VaultWatcher holds its lock around them).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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

    // Whether a note's file is empty now (a regular file of no bytes).
    using EmptyTest = std::function<bool(const std::filesystem::path&)>;

    // Adds one event. Create, Modify and Remove count only for their note paths (is_note_path,
    // vault_walk.h); an event with
    // none is ignored. Rescan always counts. Answers whether anything was added.
    bool record(const VaultFsEvent& event);

    // When the pending changes may run: the end of the window after the last run, or at once when
    // no run happened yet; when every pending note is held back, not before the first of them is
    // let go. None when nothing is pending.
    std::optional<time_point> due() const;

    // When something is pending and its time has come at `now`: the pending changes, handed over
    // with `now` recorded as the start of a run. Notes held back (`is_empty` true for a note still
    // being written, not yet held for a window) stay pending; none when nothing else is left. A
    // rescan takes every note. Otherwise none.
    std::optional<PendingChanges> take(time_point now, const EmptyTest& is_empty = {});

private:
    std::chrono::milliseconds m_window;
    std::optional<time_point> m_last_run;
    PendingChanges m_pending;
    struct Hold {
        time_point until;     // let go then at the latest
        bool again = false;   // written since it was held back: look at it again
    };
    std::set<std::filesystem::path> m_writing;     // pending notes a writer may hold open
    std::map<std::filesystem::path, Hold> m_held;  // notes held back while empty
};

}  // namespace halvo
