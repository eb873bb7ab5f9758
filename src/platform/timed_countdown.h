// Waiting on the main thread for several things to end, with a time limit: `done` runs once, when
// count_down has been called as many times as were open, or when the limit passes, whichever is
// first. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <glib.h>

namespace halvo {

class TimedCountdown {
public:
    // With nothing open, `done` runs before this returns.
    static std::shared_ptr<TimedCountdown> start(int open, std::chrono::milliseconds limit, std::function<void()> done);

    void count_down();

private:
    void finish();

    int m_open = 0;
    bool m_finished = false;
    guint m_timeout = 0;
    std::function<void()> m_done;
};

}  // namespace halvo
