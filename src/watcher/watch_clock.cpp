/*
 * Measures and waits on the monotonic steady clock, so setting the system's wall time neither
 * shortens nor stretches a run window.
 */
#include "watcher/watch_clock.h"

namespace halvo {

namespace {

class SteadyWatchClock final : public WatchClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, time_point deadline) override {
        signal.wait_until(lock, deadline);
    }
};

}  // namespace

WatchClock& steady_watch_clock() {
    static SteadyWatchClock clock;
    return clock;
}

}  // namespace halvo
