// The diagnostic log: an opt-in developer log, one redacted text line per event, written to
// standard error and appended to "halvo-dev.log".
//
// The log is closed until start-up installs the sink (install_dev_log_sink), and stays closed for
// the whole run when it never does; while closed every write is dropped at the cost of one check.
// Any thread may write; lines never mix, in the file or on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

struct LogField {
    std::string key;
    std::string value;
};

using LogFields = std::vector<LogField>;

// "INFO", "WARN" or "ERROR".
enum class LogLevel { Info, Warn, Error };
std::string_view log_level_text(LogLevel level);

// True once the sink is installed.
bool dev_log_enabled();

// Fills the process-wide sink with the log file's path and the file opened for appending; the sink
// owns the file from now on. Only the first call takes effect: a later one closes its file.
void install_dev_log_sink(std::filesystem::path path, std::FILE* file);

// The installed log file's path, or none while the log is closed.
std::optional<std::filesystem::path> dev_log_path();

// Writes one line: "{stamp} {LEVEL} {target}.{event}[ key=value]...\n" with tokens sanitised and
// values redacted and quoted as needed. Never fails towards the caller.
void dev_log_write(LogLevel level, std::string_view target, std::string_view event, const LogFields& fields = {});

// Writes an already formatted line (redacted, line feed appended). Does nothing while closed.
void dev_log_write_line(std::string_view line);

// Every character other than an ASCII letter, digit, "-", "." or "_" becomes "_" (one per
// Unicode scalar value).
std::string sanitize_log_token(std::string_view text);

// The six redaction passes: image data URLs, bearer tokens, authorization values, credential
// values (api key, token, secret, password), quoted runs of 220 characters or more, and bot tokens
// in address paths ("bot<digits>:<token>" becomes "bot<redacted>").
std::string redact(std::string_view text);

// A redacted value as it appears after "=": bare, or quoted with escapes.
std::string format_log_value(std::string_view value);

// The whole line for a given stamp (exposed for tests; dev_log_write uses the current time).
std::string format_log_line(std::string_view stamp, LogLevel level, std::string_view target, std::string_view event,
                            const LogFields& fields);

// Field builders.
LogField log_field(std::string_view key, std::string_view value);
LogField log_field_owned(std::string_view key, std::string value);
LogField log_field_str(std::string_view key, std::string_view value);
LogField log_error_field(const Error& error);  // key "error": the outermost message only
LogField log_field_u32(std::string_view key, uint32_t value);
LogField log_field_int(std::string_view key, int64_t value);
LogField log_field_uint(std::string_view key, uint64_t value);
LogField log_field_bool(std::string_view key, bool value);
LogField dev_log_path_field(std::string_view key, const std::filesystem::path& path);  // invalid UTF-8 -> U+FFFD

}  // namespace halvo
