// The application's embedding back-fill: at most one pass at a time.
//
// Every watcher run asks for a pass. A request while a pass runs does not start another one (a
// slow embedding service would otherwise collect threads and duplicate paid requests); it marks
// "run again once", and one more pass follows the current one however many requests came.
//
// Threads: any thread may call request() and stop(). The pass runs on the back-fill's own thread,
// which catches everything at its top. stop() (also run by the destructor) ends the waiting before
// a pass, keeps a pass from starting another page or another pass, and joins the thread; a request
// already sent to the service is waited for (the client's time limit bounds it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "index/embedding_jobs.h"
#include "state/app_state.h"

namespace halvo {

class EmbeddingBackfill {
public:
    // `start_delay`: the wait before each pass (k_embedding_backfill_delay in the application).
    explicit EmbeddingBackfill(std::chrono::milliseconds start_delay = k_embedding_backfill_delay);
    ~EmbeddingBackfill();
    EmbeddingBackfill(const EmbeddingBackfill&) = delete;
    EmbeddingBackfill& operator=(const EmbeddingBackfill&) = delete;

    // Starts a pass (embedding_backfill) on `state` unless one runs; else marks "run again once"
    // on the latest `state` given. Ignored after stop(). The thread keeps `state` alive.
    void request(std::shared_ptr<AppState> state);

    // Stops and joins, as the class comment says. Idempotent; request() is ignored afterwards.
    void stop();

    // Waits until no pass runs or is due. For tests and shutdown paths that need the quiet state.
    void wait_idle();

    // Passes started so far.
    uint64_t passes() const;

    // Whether stop() has begun.
    bool stop_requested() const { return m_stopping.load(); }

private:
    void run();

    const std::chrono::milliseconds m_start_delay;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    std::shared_ptr<AppState> m_state;  // the state of the next pass
    bool m_running = false;             // a pass runs or is due
    bool m_again = false;
    std::atomic<bool> m_stopping{false};
    uint64_t m_passes = 0;
};

}  // namespace halvo
