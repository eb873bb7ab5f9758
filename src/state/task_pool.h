// The asynchronous run time: a bounded pool of worker threads for long commands and background
// tasks (downloads, installs, update checks, the bot's long poll).
//
// Workers start on demand, up to `max_threads`; a task spawned while every worker is busy and
// the pool is full waits in a queue, first in first out. A spawned task is never cancelled.
// Thread safety: spawn may be called from any thread, also from inside a task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo {

class TaskPool {
public:
    static constexpr size_t k_default_max_threads = 16;

    explicit TaskPool(size_t max_threads = k_default_max_threads);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Runs every task already spawned to its end, then joins the workers. Must not be called
    // from one of the pool's own tasks.
    ~TaskPool();

    // Queues the task. An exception escaping the task is caught and dropped, so one task cannot
    // end the process; tasks that answer calls catch their own first.
    void spawn(std::function<void()> task);

    // Blocks until no task is queued or running (tests and orderly shutdown).
    void wait_idle();

private:
    void worker_loop();

    const size_t m_max_threads;
    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    size_t m_idle_workers = 0;
    size_t m_running = 0;
    bool m_stopping = false;
};

}  // namespace halvo
