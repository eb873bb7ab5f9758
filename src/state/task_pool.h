// The asynchronous run time: a bounded pool of worker threads for long commands and background
// tasks (downloads, installs, update checks, the bot's long poll).
//
// Workers start on demand, up to `max_threads`; a task spawned while every worker is busy and
// the pool is full waits in a queue, first in first out. A spawned task is never cancelled.
// Thread safety: spawn may be called from any thread, also from inside a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
    // Runs every task already spawned to its end, then joins the workers. An orderly owner
    // waits for the pool to be idle and destroys it on a thread of its own. When a task held the
    // pool's last owner, the pool is destroyed on that task's worker as the task lets go: that
    // worker is detached instead of joined (it ends once nothing is queued) and the others are
    // joined. No task may use the pool after it is destroyed; spawning while it is destroyed
    // starts no new worker.
    ~TaskPool();

    // Queues the task. An exception escaping the task is caught and dropped, so one task cannot
    // end the process; tasks that answer calls catch their own first.
    void spawn(std::function<void()> task);

    // Blocks until no task is queued or running (tests and orderly shutdown).
    void wait_idle();
    // The same for at most `limit`: true once idle, false when a task was still queued or
    // running at the limit. A quit that must stay quick waits this way.
    bool wait_idle_for(std::chrono::milliseconds limit);

private:
    struct State;
    static void worker_loop(State& state);

    // Shared with every worker, so a worker detached by the destructor keeps what it still reads.
    std::shared_ptr<State> m_state;
};

}  // namespace halvo
