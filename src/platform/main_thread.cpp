/*
 * Queues closures on GLib's default main context and keeps two atomics: the id of the thread
 * marked as main, and whether the queue is open.
 */
#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace halvo {

namespace {

std::atomic<bool> g_accepting{true};
std::atomic<std::thread::id> g_main_id{};

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Result<void> post_to_main_thread(std::function<void()> work) {
    if (!g_accepting.load()) return Error("the main thread no longer takes work");
    auto* boxed = new std::function<void()>(std::move(work));
    // Default priority puts the closure level with ordinary events instead of behind them, as idle
    // priority would; destroy_work frees the box after the run.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, boxed, destroy_work);
    return {};
}

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

void set_main_thread_accepting(bool accepting) { g_accepting.store(accepting); }

}  // namespace halvo
