/*
 * Reads the time through one replaceable function guarded by a mutex and formats it as local text;
 * both formatters go through notes_now, so a replaced clock also governs dates.
 */
#include "notes/notes_clock.h"

#include <ctime>
#include <mutex>

namespace halvo {

namespace {

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::function<SystemTime()>& clock_slot() {
    static std::function<SystemTime()> clock;
    return clock;
}

}  // namespace

SystemTime notes_now() {
    std::function<SystemTime()> clock;
    {
        // Copied under the lock but called after it, so a clock may itself call set_notes_clock
        // without deadlock.
        std::lock_guard lock(clock_mutex());
        clock = clock_slot();
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

std::string local_time_text(const char* pattern) {
    std::time_t t = std::chrono::system_clock::to_time_t(notes_now());
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    // Text that does not fit the 64 bytes makes strftime return 0, giving an empty string.
    size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, n);
}

std::string local_date_text() { return local_time_text("%Y-%m-%d"); }

void set_notes_clock(std::function<SystemTime()> clock) {
    std::lock_guard lock(clock_mutex());
    clock_slot() = std::move(clock);
}

}  // namespace halvo
