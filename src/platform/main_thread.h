// Handing work to the GTK main thread, where every window, web view and tray call must run.
#pragma once

#include <functional>

#include "core/result.h"

namespace halvo {

// Queues the closure to run once on the main thread's loop (never inline, also when called on
// the main thread). Fails with "the main thread no longer takes work" once the loop has ended;
// the closure is then dropped unrun. Any thread.
Result<void> post_to_main_thread(std::function<void()> work);

// True on the thread that runs the main loop (the thread that first called mark_main_thread).
bool on_main_thread();

// Called by the shell: marks the calling thread as the main thread and opens or closes the queue.
void mark_main_thread();
void set_main_thread_accepting(bool accepting);

}  // namespace halvo
