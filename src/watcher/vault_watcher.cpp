/*
 * Passes events from the caller's thread to one run thread through a throttle that both touch only
 * under the mutex. The run thread sleeps until something is pending, then until it is due. Each
 * wake-up leads back to the top of the loop, where stopping and the due time are checked afresh.
 */
#include "watcher/vault_watcher.h"

#include <sys/stat.h>

#include <utility>

namespace halvo {

namespace {

bool is_empty_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

}  // namespace

VaultWatcher::VaultWatcher(VaultRun run, WatchClock& clock, std::chrono::milliseconds window)
    : m_run(std::move(run)), m_clock(clock), m_throttle(window), m_thread([this] { run_loop(); }) {}

VaultWatcher::~VaultWatcher() { stop(); }

void VaultWatcher::on_vault_fs_event(const Result<VaultFsEvent>& event) {
    if (!event.ok()) return;
    bool added = false;
    {
        std::lock_guard lock(m_mutex);
        added = m_throttle.record(event.value());
    }
    if (added) m_signal.notify_all();
}

void VaultWatcher::stop() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so the loop cannot test it, miss the signal and then sleep on.
        m_stopping = true;
    }
    m_signal.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void VaultWatcher::run_loop() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        auto due = m_throttle.due();
        if (!due) {
            m_signal.wait(lock);
            continue;
        }
        auto changes = m_throttle.take(m_clock.now(), is_empty_file);
        if (!changes) {
            // Held-back notes may have moved the time on.
            if (auto later = m_throttle.due()) m_clock.wait_until(lock, m_signal, *later);
            continue;
        }
        // Unlocked so that events can be recorded during the run.
        lock.unlock();
        m_run(*changes);
        lock.lock();
    }
}

}  // namespace halvo
