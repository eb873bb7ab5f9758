// Telling whoever waits for a run's outcome that its record was closed, so a waiter that checks
// the row on a timer can look again at once instead of at its next tick.
//
// The announcement carries no outcome: the waiter still reads the row. A close announced before
// the watch existed is not seen by it, so a watcher reads the row once after it starts watching.
//
// Threads: any. Announcing never blocks on a waiter.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// Watches one run id from construction to destruction.
class RunCloseWatch {
public:
    explicit RunCloseWatch(std::string run_id);
    ~RunCloseWatch();
    RunCloseWatch(const RunCloseWatch&) = delete;
    RunCloseWatch& operator=(const RunCloseWatch&) = delete;

    // Waits until the run is announced closed (since the last wait) or the time has passed.
    // Answers true when woken by an announcement.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::string m_run_id;
    bool m_closed = false;
    friend void announce_runs_closed(const std::optional<std::vector<std::string>>& run_ids);
};

// Wakes the watches of the runs listed, or of every run when none is listed.
void announce_runs_closed(const std::optional<std::vector<std::string>>& run_ids);

}  // namespace halvo
