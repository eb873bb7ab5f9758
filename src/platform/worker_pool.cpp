#include "platform/worker_pool.h"

#include <glib.h>

namespace halvo {

struct WorkerPool::Impl {
    GThreadPool* pool = nullptr;
};

namespace {

void run_work(gpointer data, gpointer) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    delete work;
}

}  // namespace

WorkerPool::WorkerPool() : m_impl(new Impl) {
    // -1: no upper bound, so a blocked body never starves the others; idle threads are reused.
    m_impl->pool = g_thread_pool_new(run_work, nullptr, -1, FALSE, nullptr);
}

WorkerPool::~WorkerPool() {
    g_thread_pool_free(m_impl->pool, TRUE, FALSE);
    delete m_impl;
}

void WorkerPool::submit(std::function<void()> work) {
    g_thread_pool_push(m_impl->pool, new std::function<void()>(std::move(work)), nullptr);
}

}  // namespace halvo
