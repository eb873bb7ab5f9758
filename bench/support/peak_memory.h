// The peak resident memory the benchmarks report, as getrusage keeps it.
#pragma once

#include <sys/resource.h>

namespace halvo::bench {

// The largest resident set so far in KiB: of this process (RUSAGE_SELF) or of the largest of its
// waited-for children (RUSAGE_CHILDREN).
inline long peak_rss_kib(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

// The same in whole MiB, rounded down.
inline long peak_rss_mib(int who = RUSAGE_SELF) { return peak_rss_kib(who) / 1024; }

}  // namespace halvo::bench
