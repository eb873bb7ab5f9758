/*
 * Ties the life of a process group to a pipe. start forks a helper that blocks reading the pipe
 * while the parent keeps the write end; when that end closes, by release or because the parent
 * died, the helper kills the group and exits. The guard owns both the write end and the duty to
 * reap the helper, and moving it hands over both.
 */
#include "sidecar/process_group_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace halvo {

namespace {

// Runs in the forked helper. The parent has other threads, so only raw system calls: no
// allocation, no locks, no library wrappers that sanitizers intercept.
[[noreturn]] void guard_main(int read_end, pid_t group) {
    ::syscall(SYS_setpgid, 0, group);
    ::syscall(SYS_close_range, 0, unsigned(read_end) - 1, 0);
    ::syscall(SYS_close_range, unsigned(read_end) + 1, UINT_MAX, 0);
    char byte;
    for (;;) {
        long n = ::syscall(SYS_read, read_end, &byte, 1);
        // An interrupted read is tried again; end of file or any other error leads on to the kill.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::syscall(SYS_kill, -group, SIGKILL);
    ::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

}  // namespace

Result<ProcessGroupGuard> ProcessGroupGuard::start(pid_t group) {
    int ends[2];
    // Close-on-exec keeps programs started later from inheriting the write end, which would hold
    // the pipe open after this process is gone.
    if (::pipe2(ends, O_CLOEXEC) != 0) return Error(std::string("starting group guard: ") + std::strerror(errno));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    pid_t helper = ::fork();
    if (helper < 0) return Error(std::string("starting group guard: ") + std::strerror(errno));
    // The child never returns from here, so the parent's code below does not run twice.
    if (helper == 0) guard_main(read_end.get(), group);
    ProcessGroupGuard guard;
    guard.m_helper = helper;
    guard.m_pipe = std::move(write_end);
    // The parent's read end closes on return; the helper keeps its own copy.
    return guard;
}

ProcessGroupGuard::ProcessGroupGuard(ProcessGroupGuard&& other) noexcept
    : m_helper(std::exchange(other.m_helper, -1)), m_pipe(std::move(other.m_pipe)) {}

ProcessGroupGuard& ProcessGroupGuard::operator=(ProcessGroupGuard&& other) noexcept {
    if (this != &other) {
        // Assigning over an active guard kills the group it was watching before the new one is
        // taken over.
        release();
        m_helper = std::exchange(other.m_helper, -1);
        m_pipe = std::move(other.m_pipe);
    }
    return *this;
}

ProcessGroupGuard::~ProcessGroupGuard() { release(); }

void ProcessGroupGuard::release() {
    // The pipe must close before the wait: the helper leaves its read only at end of file, so
    // waiting first would block for good.
    m_pipe.reset();
    if (m_helper > 0) {
        while (::waitpid(m_helper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // With -1 a second release neither waits nor signals again.
    m_helper = -1;
}

}  // namespace halvo
