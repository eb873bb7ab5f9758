/*
 * Keeps pending changes, notes whose writer may still be busy and holds on empty notes in step.
 * record() fills the first two and ends holds, due() works out a time from all three without
 * touching the disk, and take() alone places holds and moves the last run's start.
 */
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
        if (event.writing && event.kind != FsEventKind::Remove) {
            m_writing.insert(path);
            // The hold keeps its deadline; the flag makes due() stop waiting for it, so take()
            // tests the file again.
            if (auto held = m_held.find(path); held != m_held.end()) held->second.again = true;
        } else {
            // Closed, moved in or gone: nothing to wait for any more.
            m_writing.erase(path);
            m_held.erase(path);
        }
        added = true;
    }
    return added;
}

std::optional<RunThrottle::time_point> RunThrottle::due() const {
    if (m_pending.empty()) return std::nullopt;
    time_point when = m_last_run ? *m_last_run + m_window : time_point::min();
    if (m_pending.rescan) return when;
    std::optional<time_point> first_release;
    for (const auto& path : m_pending.notes) {
        auto held = m_held.find(path);
        if (held == m_held.end() || held->second.again || !m_writing.count(path)) return when;
        if (!first_release || held->second.until < *first_release) first_release = held->second.until;
    }
    // Reached only when every pending note is held, so first_release is set: last run at 0, window
    // 1500 ms, earliest hold ending at 2000 gives 2000.
    return std::max(when, *first_release);
}

std::optional<PendingChanges> RunThrottle::take(time_point now, const EmptyTest& is_empty) {
    auto when = due();
    if (!when || now < *when) return std::nullopt;
    PendingChanges taken;
    taken.rescan = m_pending.rescan;
    for (auto it = m_pending.notes.begin(); it != m_pending.notes.end();) {
        const auto& path = *it;
        if (!taken.rescan && is_empty && m_writing.count(path) && is_empty(path)) {
            // try_emplace keeps an existing hold, so repeated truncations cannot push its end
            // back.
            Hold& held = m_held.try_emplace(path, Hold{now + m_window}).first->second;
            if (now < held.until) {
                held.again = false;
                ++it;
                continue;
            }
        }
        m_writing.erase(path);
        m_held.erase(path);
        taken.notes.insert(m_pending.notes.extract(it++));
    }
    if (taken.empty()) return std::nullopt;
    m_pending.rescan = false;
    m_last_run = now;
    return taken;
}

}  // namespace halvo
