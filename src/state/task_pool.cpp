#include "state/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo {

struct TaskPool::State {
    explicit State(size_t max) : max_threads(max) {}

    const size_t max_threads;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    size_t idle_workers = 0;
    size_t running = 0;
    bool stopping = false;
};

TaskPool::TaskPool(size_t max_threads) : m_state(std::make_shared<State>(max_threads == 0 ? 1 : max_threads)) {}

TaskPool::~TaskPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        threads = std::move(m_state->threads);
    }
    m_state->work_ready.notify_all();
    // A worker cannot join itself; the one we are on finishes its loop on the shared state.
    const auto self = std::this_thread::get_id();
    for (auto& thread : threads) {
        if (thread.get_id() == self) thread.detach();
        else thread.join();
    }
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    state.queue.push_back(std::move(task));
    // Invariant: a queued task is picked up by an idle worker, or a new worker is started, or
    // the pool is full and a busy worker takes it when its current task ends.
    if (state.idle_workers >= state.queue.size()) {
        state.work_ready.notify_one();
    } else if (state.threads.size() < state.max_threads && !state.stopping) {
        state.threads.emplace_back([shared = m_state] { worker_loop(*shared); });
    }
}

void TaskPool::wait_idle() {
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait(lock, [this] { return m_state->queue.empty() && m_state->running == 0; });
}

bool TaskPool::wait_idle_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    return m_state->idle.wait_for(lock, limit, [this] { return m_state->queue.empty() && m_state->running == 0; });
}

void TaskPool::worker_loop(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        ++state.idle_workers;
        state.work_ready.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
        --state.idle_workers;
        if (state.queue.empty()) return;  // stopping, and nothing left to run
        auto task = std::move(state.queue.front());
        state.queue.pop_front();
        ++state.running;
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        // Destroys what the task held before reporting idle; this may destroy the pool itself.
        task = nullptr;
        lock.lock();
        --state.running;
        if (state.queue.empty() && state.running == 0) state.idle.notify_all();
    }
}

}  // namespace halvo
