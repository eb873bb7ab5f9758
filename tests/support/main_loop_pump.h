// Window tests: running the GTK main loop until something has happened.
#pragma once

#include <chrono>
#include <functional>

#include <glib.h>

namespace halvo::testing {

// Runs the main loop until `done` holds or 60 s pass; false on the time-out. A page's first load
// starts web processes, which took over 20 s on a loaded 2-core machine. A 20 ms tick keeps the
// loop waking so `done` is checked even when no other source fires.
inline bool pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

}  // namespace halvo::testing
