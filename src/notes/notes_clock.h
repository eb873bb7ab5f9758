// The clock and the local calendar date that note commands use (capture times, today's daily
// note, done stamps, archive names): one seam, so tests fix "now".
//
// Any thread may call these.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/time_format.h"

namespace halvo {

// The current time (the system clock unless a test set another).
SystemTime notes_now();

// The local calendar date of notes_now() as "%Y-%m-%d".
std::string local_date_text();

// The local date and time of notes_now() in the strftime pattern `pattern`.
std::string local_time_text(const char* pattern);

// Test seam: replaces the clock; an empty function restores the system clock.
void set_notes_clock(std::function<SystemTime()> clock);

}  // namespace halvo
