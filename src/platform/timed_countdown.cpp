/*
 * Runs a callback once, after a number of things have ended or a GLib timeout fires: count_down
 * and the timeout both lead to finish, whose m_finished flag turns the later one away.
 */
#include "platform/timed_countdown.h"

namespace halvo {

std::shared_ptr<TimedCountdown> TimedCountdown::start(int open, std::chrono::milliseconds limit, std::function<void()> done) {
    auto countdown = std::make_shared<TimedCountdown>();
    countdown->m_open = open;
    countdown->m_done = std::move(done);
    if (open <= 0) {
        countdown->finish();
        return countdown;
    }
    // The source holds a reference until it is removed.
    using Held = std::shared_ptr<TimedCountdown>;
    countdown->m_timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
            Held held = *static_cast<Held*>(data);
            // Cleared first, so that finish does not remove the source that is running; returning
            // G_SOURCE_REMOVE ends it.
            held->m_timeout = 0;
            held->finish();
            return G_SOURCE_REMOVE;
        },
        new Held(countdown), [](gpointer data) { delete static_cast<Held*>(data); });
    return countdown;
}

void TimedCountdown::count_down() {
    if (--m_open == 0) finish();
}

void TimedCountdown::finish() {
    if (m_finished) return;
    m_finished = true;
    if (m_timeout) g_source_remove(m_timeout);
    m_timeout = 0;
    if (m_done) m_done();
}

}  // namespace halvo
