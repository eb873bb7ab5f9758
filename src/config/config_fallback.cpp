/*
 * Keeps start-up going when the configuration cannot be loaded. The load error is logged together
 * with the outcome of copying the file's bytes aside, and the caller gets the default record. A
 * failed copy is logged too but never stops the fallback.
 */
#include "config/config_fallback.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_file.h"
#include "core/read_file.h"
#include "core/time_format.h"
#include "core/unique_fd.h"
#include "dev_log/dev_log.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// O_EXCL: a copy made earlier (an earlier start within the same second) is never replaced.
Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return Error(std::strerror(errno));
    size_t done = 0;
    // A write may take fewer bytes than asked: of 100 bytes, a return of 60 makes the next call
    // start at offset 60 with 40 left. EINTR means nothing was written, so the same range is tried
    // again.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        done += size_t(n);
    }
    if (::fsync(fd.get()) != 0) return Error(std::strerror(errno));
    return {};
}

Result<fs::path> keep_copy(const fs::path& path) {
    fs::path copy = corrupt_config_copy_path(path, format_file_stamp(std::chrono::system_clock::now()));
    // Read in full before the copy is created, so an unreadable original leaves no empty copy
    // behind.
    std::string bytes = TRY(read_file_bytes(path).context("reading " + path.string()));
    TRY(write_new_file(copy, bytes).context("writing " + copy.string()));
    return copy;
}

}  // namespace

fs::path corrupt_config_copy_path(const fs::path& path, std::string_view stamp) {
    return path.parent_path() / (path.filename().string() + ".corrupt-" + std::string(stamp));
}

HalvoConfig load_config_or_default(const fs::path& path) {
    auto loaded = load_config(path);
    if (loaded) return loaded.release_value();

    LogFields fields = {dev_log_path_field("config_path", path), log_error_field(loaded.error())};
    struct stat st {};
    // Without a file there is nothing to save, for example when it vanished after the load failed.
    if (::stat(path.c_str(), &st) == 0) {
        if (auto copy = keep_copy(path))
            fields.push_back(dev_log_path_field("backup_path", *copy));
        else
            fields.push_back(log_field_owned("backup_error", copy.error().to_string()));
    }
    dev_log_write(LogLevel::Warn, "app", "config_load_failed", fields);
    return default_config();
}

}  // namespace halvo
