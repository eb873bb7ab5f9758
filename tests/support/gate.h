// A gate a fake server's handler waits on, so a held-back answer goes on when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvo::testing {

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Returns once released, or after 30 s so a handler never outlives a failed test for long.
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    }
};

}  // namespace halvo::testing
