/*
 * Runs back-fill passes on one thread, started on demand and ended when no further request is
 * marked. One mutex guards the flags, the state pointer and the thread handle, and is released
 * while a pass works, so request() does not wait for the embedding service.
 */
#include "index/embedding_backfill.h"

#include <cstdio>
#include <exception>

namespace halvo {

EmbeddingBackfill::EmbeddingBackfill(std::chrono::milliseconds start_delay) : m_start_delay(start_delay) {}

EmbeddingBackfill::~EmbeddingBackfill() { stop(); }

void EmbeddingBackfill::request(std::shared_ptr<AppState> state) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_state = std::move(state);
    if (m_running) {
        m_again = true;
        return;
    }
    // The thread of an earlier pass has cleared m_running and only returns: the join is short.
    if (m_thread.joinable()) m_thread.join();
    // Set before the thread exists and under the lock, so the next request() sees a pass as due.
    m_running = true;
    m_thread = std::thread([this] { run(); });
}

void EmbeddingBackfill::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait_for(lock, m_start_delay, [&] { return m_stopping.load(); });
        if (m_stopping) break;
        std::shared_ptr<AppState> state = m_state;
        ++m_passes;
        // Cleared as the pass begins: requests made during the delay are served by this pass,
        // later ones mark another.
        m_again = false;
        lock.unlock();
        try {
            embedding_backfill(*state, std::chrono::milliseconds(0), [this] { return m_stopping.load(); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[watcher] embedding back-fill failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[watcher] embedding back-fill failed\n");
        }
        lock.lock();
        if (!m_again || m_stopping) break;
    }
    m_running = false;
    m_again = false;
    m_changed.notify_all();
}

void EmbeddingBackfill::stop() {
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // The handle is moved out and joined without the lock, because run() needs the mutex to
        // finish; joining under it would deadlock.
        thread = std::move(m_thread);
    }
    m_changed.notify_all();
    if (thread.joinable()) thread.join();
}

void EmbeddingBackfill::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_running; });
}

uint64_t EmbeddingBackfill::passes() const {
    std::lock_guard lock(m_mutex);
    return m_passes;
}

}  // namespace halvo
