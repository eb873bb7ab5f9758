// A separate process that takes something another process must find taken (a file lock, a vault
// claim) and holds it until the object is destroyed.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace halvo::testing {

class HeldInChild {
public:
    // Forks a child that runs `take` and reports whether it succeeded; returns once the report came
    // (a failed take fails the test). The child ends with _exit, so whatever `take` leaves open or
    // leaks stays held until the destructor lets the child go.
    explicit HeldInChild(const std::function<bool()>& take) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const char ok = take() ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char byte;
            (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, '1');
        ::close(ready[0]);
        m_release = release[1];
    }
    ~HeldInChild() {
        ::close(m_release);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

}  // namespace halvo::testing
