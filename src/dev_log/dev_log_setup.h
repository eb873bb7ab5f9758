// Opening the diagnostic log at start-up: the "HALVO_DEV_LOG" decision, the "logs" folder,
// rotation of an oversized file, and installing the sink. Called once, on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace halvo {

// The file is rotated at start when it is larger than this many bytes (10 MiB).
constexpr uint64_t k_dev_log_rotate_bytes = 10'485'760;

// True when the value, trimmed of white space and with ASCII letters lowered, is exactly "1",
// "on", "yes" or "true". An unset variable (nullopt) or text that is not valid UTF-8 is false.
bool dev_log_env_enabled(std::optional<std::string_view> value);

// Sets "HALVO_DEV_LOG" to the given one-character value.
void set_dev_log_env(char value);

// Decides "HALVO_DEV_LOG" for this process and the programs it starts: sets it to "0" when unset,
// and leaves any value already there. Call before any other thread exists: setting the
// environment while another thread reads it (GLib's workers do) can crash that thread.
void decide_dev_log_env();

// Moves an existing file larger than k_dev_log_rotate_bytes to the same path with the extension
// "log.1", replacing an older one. Failures are reported on standard error only.
void rotate_dev_log_if_oversized(const std::filesystem::path& file);

// Decides from "HALVO_DEV_LOG" (as decide_dev_log_env, which the program calls earlier), and when enabled creates
// "<data_dir>/logs", rotates "halvo-dev.log" to "halvo-dev.log.1" when it exceeds
// k_dev_log_rotate_bytes, opens it for appending and installs the sink, then logs dev_log.started.
// Problems are reported as single lines on standard error and leave the log closed (a failed
// rotation alone does not). Returns whether the log is open.
bool open_dev_log(const std::filesystem::path& data_dir);

}  // namespace halvo
