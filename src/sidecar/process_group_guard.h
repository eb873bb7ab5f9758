// A watchdog that ends a process group when this process ends, however it ends (SIGKILL
// included): a forked helper in that group waits on a pipe whose only writer is this process,
// and kills the group when the pipe reaches end of file.
#pragma once

#include <sys/types.h>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

class ProcessGroupGuard {
public:
    // Forks the helper for process group `group`. Errors: "starting group guard: {system text}".
    static Result<ProcessGroupGuard> start(pid_t group);

    ProcessGroupGuard() = default;
    ProcessGroupGuard(ProcessGroupGuard&& other) noexcept;
    ProcessGroupGuard& operator=(ProcessGroupGuard&& other) noexcept;
    // Lets the helper kill the group, then reaps the helper.
    ~ProcessGroupGuard();

private:
    void release();

    pid_t m_helper = -1;
    UniqueFd m_pipe;  // write end; its closing is the helper's signal
};

}  // namespace halvo
