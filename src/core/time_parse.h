// Reading time stamp texts back.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace halvo {

// Parses RFC 3339 with any offset ("2026-04-29T08:15:30.120+02:00", "...Z"); none when it is not.
// Moments beyond the clock's range become its largest or smallest value.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace halvo
