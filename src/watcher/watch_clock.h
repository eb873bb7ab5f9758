// The clock the watcher measures its run window with. The application uses the monotonic clock;
// tests hand in a clock they move by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvo {

class WatchClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~WatchClock() = default;
    virtual time_point now() const = 0;
    // Waits on `signal`, whose mutex `lock` holds, until `deadline` on this clock has come or the
    // signal is notified; it may also return earlier, so callers check their condition again.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                            time_point deadline) = 0;
};

// std::chrono::steady_clock. One shared object; any thread.
WatchClock& steady_watch_clock();

}  // namespace halvo
