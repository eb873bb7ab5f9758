// Small helpers of the run orchestrator shared with its neighbours: cutting a text to a number of
// characters, counting characters, ASCII lower-casing, and the typed diagnostic-log fields.
//
// Pure functions; any thread. Characters are Unicode scalar values; invalid UTF-8 counts one
// character per offending byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "dev_log/dev_log.h"

namespace halvo {

// The text trimmed of Unicode white space and, when it has more than `n` characters, its first
// `n` characters followed by "…".
std::string truncate_chars(std::string_view text, size_t n);

// Fields whose value is the number in decimal.
LogField log_field_u64(std::string_view key, uint64_t value);
LogField log_field_i64(std::string_view key, int64_t value);
LogField log_field_i32(std::string_view key, int32_t value);

}  // namespace halvo
