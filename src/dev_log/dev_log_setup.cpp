/*
 * Decides at start-up whether the diagnostic log is on and, if so, opens it. open_dev_log settles
 * the environment variable, creates the folder, rotates an oversized file, opens the log and
 * installs the sink. Problems are printed to standard error, as the log is not yet open; a failed
 * rotation does not stop the opening.
 */
#include "dev_log/dev_log_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "dev_log/dev_log.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_env = "HALVO_DEV_LOG";

void report(std::string_view message) { std::fprintf(stderr, "%.*s\n", int(message.size()), message.data()); }

std::string_view trim(std::string_view s) {
    // White space in the Unicode sense is rare here; ASCII white space covers what shells produce.
    while (!s.empty() && std::strchr(" \t\n\r\f\v", s.front())) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\n\r\f\v", s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

void rotate_dev_log_if_oversized(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // A missing file is normal on a first run and is not reported.
        if (errno != ENOENT) report(fmt::format("[halvo:dev-log] failed to rotate log: {}", std::strerror(errno)));
        return;
    }
    if (uint64_t(st.st_size) <= k_dev_log_rotate_bytes) return;
    fs::path target = file;
    // "halvo-dev.log" becomes "halvo-dev.log.1". One old log is kept; the previous one is removed
    // first.
    target.replace_extension("log.1");
    std::error_code ignored;
    fs::remove(target, ignored);
    if (::rename(file.c_str(), target.c_str()) != 0)
        report(fmt::format("[halvo:dev-log] failed to rotate log: {}", std::strerror(errno)));
}

bool dev_log_env_enabled(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value)) return false;
    // " Yes " is trimmed and lowered to "yes", which turns the log on.
    const std::string lowered = ascii_lower(trim(*value));
    return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

// Overwrites an existing value. setenv must not run while another thread reads the environment, so
// call this before threads start.
void set_dev_log_env(char value) {
    char text[2] = {value, '\0'};
    ::setenv(k_env, text, 1);
}

void decide_dev_log_env() {
    // Only an unset variable gets the default; an empty one counts as set and is left alone.
    if (!std::getenv(k_env)) set_dev_log_env('0');
}

bool open_dev_log(const fs::path& data_dir) {
    decide_dev_log_env();
    const char* raw = std::getenv(k_env);
    if (!dev_log_env_enabled(raw ? std::optional<std::string_view>(raw) : std::nullopt)) return false;

    fs::path folder = data_dir / "logs";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        report(fmt::format("[halvo:dev-log] failed to create log dir: {}", ec.message()));
        return false;
    }
    fs::path file = folder / "halvo-dev.log";
    // Must come before the file is opened, or the rename would carry the open handle along to the
    // old log.
    rotate_dev_log_if_oversized(file);

    // "a" puts each write at the file's end and "e" keeps the descriptor out of programs started
    // with exec.
    std::FILE* handle = std::fopen(file.c_str(), "ae");
    if (!handle) {
        report(fmt::format("[halvo:dev-log] failed to open log file: {}", std::strerror(errno)));
        return false;
    }
    // Installed before the first write, which would otherwise be dropped.
    install_dev_log_sink(file, handle);
    dev_log_write(LogLevel::Info, "dev_log", "started", {dev_log_path_field("path", file), log_field("profile", "release")});
    return true;
}

}  // namespace halvo
