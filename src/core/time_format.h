// Time stamp texts.
#pragma once

#include <chrono>
#include <string>

namespace halvo {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with the offset "+00:00" and as few fraction digits as the value needs: none, 3,
// 6 or 9 (2026-04-29T08:15:30+00:00, 2026-04-29T08:15:30.120+00:00).
std::string format_rfc3339(SystemTime t);

// The diagnostic log's stamp: UTC, exactly three fraction digits (truncated), "Z"
// (2026-04-29T08:15:30.123Z).
std::string format_log_timestamp(SystemTime t);

// UTC as "YYYYMMDDTHHMMSSZ", safe in file names.
std::string format_file_stamp(SystemTime t);

}  // namespace halvo
