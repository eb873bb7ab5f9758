#include "state/task_pool.h"

namespace halvo {

TaskPool::TaskPool(size_t max_threads) : m_max_threads(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work_ready.notify_all();
    for (auto& thread : m_threads) thread.join();
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(task));
    // Invariant: a queued task is picked up by an idle worker, or a new worker is started, or
    // the pool is full and a busy worker takes it when its current task ends.
    if (m_idle_workers >= m_queue.size()) {
        m_work_ready.notify_one();
    } else if (m_threads.size() < m_max_threads) {
        m_threads.emplace_back([this] { worker_loop(); });
    }
}

void TaskPool::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

void TaskPool::worker_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle_workers;
        m_work_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle_workers;
        if (m_queue.empty()) return;  // stopping, and nothing left to run
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        task = nullptr;  // destroy what the task held before reporting idle
        lock.lock();
        --m_running;
        if (m_queue.empty() && m_running == 0) m_idle.notify_all();
    }
}

}  // namespace halvo
