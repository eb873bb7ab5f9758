/*
 * Turns clock values into UTC text. split_utc separates a value into calendar date and time of
 * day, and each public format prints those parts, with date_time supplying the part that two of
 * them share. Nothing is rounded up: digits a format does not show are dropped.
 */
#include "core/time_format.h"

#include <date/date.h>
#include <fmt/format.h>

namespace halvo {

namespace {

struct Split {
    date::year_month_day ymd;
    date::hh_mm_ss<std::chrono::nanoseconds> tod;
};

Split split_utc(SystemTime t) {
    auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
    // Rounds down, not towards zero, so the time of day stays non-negative before 1970: one second
    // before the epoch becomes 1969-12-31 23:59:59.
    auto day = date::floor<date::days>(ns);
    return {date::year_month_day(day), date::hh_mm_ss<std::chrono::nanoseconds>(ns - day)};
}

std::string date_time(const Split& s, char separator) {
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", int(s.ymd.year()), unsigned(s.ymd.month()),
                       unsigned(s.ymd.day()), separator, s.tod.hours().count(), s.tod.minutes().count(),
                       s.tod.seconds().count());
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
    auto s = split_utc(t);
    long long nanos = s.tod.subseconds().count();
    std::string fraction;
    // Picks the shortest form that loses nothing: 120,000,000 ns gives ".120", while 120,500,000
    // ns is no whole millisecond and gives ".120500".
    if (nanos == 0)
        fraction = "";
    else if (nanos % 1'000'000 == 0)
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
        fraction = fmt::format(".{:06}", nanos / 1'000);
    else
        fraction = fmt::format(".{:09}", nanos);
    return date_time(s, 'T') + fraction + "+00:00";
}

std::string format_log_timestamp(SystemTime t) {
    auto s = split_utc(t);
    return fmt::format("{}.{:03}Z", date_time(s, 'T'), s.tod.subseconds().count() / 1'000'000);
}

std::string format_file_stamp(SystemTime t) {
    auto s = split_utc(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(s.ymd.year()), unsigned(s.ymd.month()),
                       unsigned(s.ymd.day()), s.tod.hours().count(), s.tod.minutes().count(),
                       s.tod.seconds().count());
}

}  // namespace halvo
