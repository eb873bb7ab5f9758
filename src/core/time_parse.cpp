/*
 * Parses a time stamp from left to right by consuming a string_view. The take_ helpers remove what
 * they accept from the front, so the order of the calls is the grammar, and text left over at the
 * end means failure. Field ranges are checked after the syntax, then the offset is applied and the
 * result is fitted to the clock's range.
 */
#include "core/time_parse.h"

#include <cstdint>

namespace halvo {

namespace {

// Removes the digits from text only on success; on failure text is unchanged, but out may hold a
// partial number.
bool take_digits(std::string_view& text, size_t count, int& out) {
    if (text.size() < count) return false;
    out = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    text.remove_prefix(count);
    return true;
}

bool take_char(std::string_view& text, std::string_view allowed) {
    if (text.empty() || allowed.find(text.front()) == std::string_view::npos) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    int year, month, day, hour, minute, second;
    if (!take_digits(text, 4, year) || !take_char(text, "-") || !take_digits(text, 2, month) || !take_char(text, "-") ||
        !take_digits(text, 2, day) || !take_char(text, "Tt") || !take_digits(text, 2, hour) || !take_char(text, ":") ||
        !take_digits(text, 2, minute) || !take_char(text, ":") || !take_digits(text, 2, second))
        return std::nullopt;
    int64_t nanos = 0;
    if (take_char(text, ".")) {
        int digits = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            // Digits after the ninth are consumed but dropped, which truncates to nanoseconds and
            // keeps the number from overflowing.
            if (digits < 9) nanos = nanos * 10 + (text.front() - '0');
            ++digits;
            text.remove_prefix(1);
        }
        if (digits == 0) return std::nullopt;
        // Scales to nanoseconds: ".12" reads as 12 and is multiplied by ten seven times, giving
        // 120,000,000.
        for (int i = digits; i < 9; ++i) nanos *= 10;
    }
    int offset_minutes = 0;
    if (!take_char(text, "Zz")) {
        if (text.empty()) return std::nullopt;
        const int sign = text.front() == '-' ? -1 : 1;
        int offset_hour, offset_minute;
        if (!take_char(text, "+-") || !take_digits(text, 2, offset_hour) || !take_char(text, ":") ||
            !take_digits(text, 2, offset_minute) || offset_hour > 23 || offset_minute > 59)
            return std::nullopt;
        offset_minutes = sign * (offset_hour * 60 + offset_minute);
    }
    if (!text.empty()) return std::nullopt;
    const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
    // Second 60 is accepted for leap seconds; the sum below carries it into the next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The offset is subtracted to reach UTC: 08:15:30+02:00 becomes 06:15:30.
    const sys_seconds point = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
    // The clock counts nanoseconds in 64 bits (about 1678 to 2262): stamps beyond are clamped.
    constexpr auto k_limit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
    // Compared in whole seconds, before the conversion to the clock's finer unit could overflow.
    // The second taken off the limit leaves room for adding nanos.
    if (point.time_since_epoch() >= k_limit) return system_clock::time_point::max();
    if (point.time_since_epoch() <= -k_limit) return system_clock::time_point::min();
    return time_point_cast<system_clock::duration>(point) + nanoseconds(nanos);
}

}  // namespace halvo
