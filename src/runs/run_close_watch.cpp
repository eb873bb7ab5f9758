/*
 * Keeps one process-wide list of live watches under a mutex: a watch adds itself on construction
 * and removes itself on destruction, and an announcement sets the flag of each matching watch
 * before waking the waiters through one shared condition variable.
 */
#include "runs/run_close_watch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace halvo {

namespace {

struct Watches {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RunCloseWatch*> list;
};

Watches& watches() {
    static Watches all;
    return all;
}

}  // namespace

RunCloseWatch::RunCloseWatch(std::string run_id) : m_run_id(std::move(run_id)) {
    std::lock_guard lock(watches().mutex);
    watches().list.push_back(this);
}

RunCloseWatch::~RunCloseWatch() {
    std::lock_guard lock(watches().mutex);
    std::erase(watches().list, this);
}

bool RunCloseWatch::wait_for(std::chrono::milliseconds timeout) {
    Watches& all = watches();
    std::unique_lock lock(all.mutex);
    const bool woken = all.changed.wait_for(lock, timeout, [&] { return m_closed; });
    // Clearing the flag under the lock uses up the announcement. One made between two waits stays
    // set until then, so the next wait returns at once.
    m_closed = false;
    return woken;
}

void announce_runs_closed(const std::optional<std::vector<std::string>>& run_ids) {
    Watches& all = watches();
    bool any = false;
    {
        std::lock_guard lock(all.mutex);
        for (RunCloseWatch* watch : all.list) {
            if (run_ids && std::find(run_ids->begin(), run_ids->end(), watch->m_run_id) == run_ids->end()) continue;
            watch->m_closed = true;
            any = true;
        }
    }
    if (any) all.changed.notify_all();
}

}  // namespace halvo
