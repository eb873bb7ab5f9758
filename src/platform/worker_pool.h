// Threads for command bodies and file serving, so that nothing slow runs on the main thread.
// The pool grows when every thread is busy: a command that blocks for minutes never delays the
// next one.
#pragma once

#include <functional>

namespace halvo {

class WorkerPool {
public:
    WorkerPool();
    // Does not wait for running work: threads still busy at shutdown end with the process.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs the closure on a pool thread. Any thread.
    void submit(std::function<void()> work);

private:
    struct Impl;
    Impl* m_impl;
};

}  // namespace halvo
