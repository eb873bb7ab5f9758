// The diagnostic-log lines a piece of code writes: the log of the test process goes to a file in
// a temporary folder, and a capture reads what was appended since it was made.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dev_log/dev_log.h"

namespace halvo::testing {

// An expected line: target, event and the fields in order (values as text).
struct LogEvent {
    std::string target;
    std::string event;
    std::vector<std::pair<std::string, std::string>> fields;
};

class LogCapture {
public:
    // Opens the process's log on first use; marks the current end.
    LogCapture();

    // The lines written since, each without its time stamp and line feed
    // ("INFO retrieval.policy_applied policy_id=...").
    std::vector<std::string> lines() const;

private:
    uintmax_t m_start = 0;
};

// The line `event` would give at level INFO, in the form lines() answers.
std::string expected_line(const LogEvent& event);
std::vector<std::string> expected_lines(const std::vector<LogEvent>& events);

}  // namespace halvo::testing
