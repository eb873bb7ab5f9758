#include "watcher/run_throttle.h"

#include <utility>

namespace halvo {

bool RunThrottle::record(const VaultFsEvent& event) {
    if (event.kind == FsEventKind::Rescan) {
        m_pending.rescan = true;
        return true;
    }
    bool added = false;
    for (const auto& path : event.paths) {
        if (!is_note_path(path)) continue;
        m_pending.notes.insert(path);
        added = true;
    }
    return added;
}

std::optional<RunThrottle::time_point> RunThrottle::due() const {
    if (m_pending.empty()) return std::nullopt;
    if (!m_last_run) return time_point::min();
    return *m_last_run + m_window;
}

std::optional<PendingChanges> RunThrottle::take(time_point now) {
    auto when = due();
    if (!when || now < *when) return std::nullopt;
    m_last_run = now;
    return std::exchange(m_pending, PendingChanges{});
}

}  // namespace halvo
