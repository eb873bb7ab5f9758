/*
 * Replaces a file by filling a freshly created temporary beside it and renaming that over the
 * target. write_atomic runs create_temp, fill_temp, the rename and sync_folder in that order,
 * because the data must be on disk before the target's name points to it. When filling or renaming
 * fails, it unlinks the temporary and returns the error with the paths added.
 */
#include "core/write_atomic.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errno_error.h"
#include "core/file_name_fit.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "core/write_all.h"

namespace halvo {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target, std::string_view tag) {
    std::string name = target.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        name += ".tmp";
    else
        name = name.substr(0, dot) + ".tmp";
    return target.parent_path() / shorten_file_name(name, tag);
}

namespace {

// A fresh name per write, so no two writes ever share a temporary file.
fs::path unique_temp_path(const fs::path& target) {
    return atomic_temp_path(target, "." + uuid_v4_hex16().substr(0, 8));
}

// Never opens an existing file: that may be a user's own or one a killed write left behind.
Result<UniqueFd> create_temp(const fs::path& target, fs::path& tmp, mode_t mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = unique_temp_path(target);
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd) return fd;
        // Only a name collision is retried, with a new random tag; another error ends the loop at
        // once.
        if (errno != EEXIST) return errno_error();
    }
    return errno_error(EEXIST);
}

Result<void> fill_temp(UniqueFd fd, std::string_view bytes) {
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return errno_error();
    // release() gives up ownership first, so the descriptor is closed once and close's own error
    // can still be reported.
    if (::close(fd.release()) != 0) return errno_error();
    return {};
}

// Flushes the directory entry that the rename changed. Failures are ignored, since the new file is
// already in place by then. An empty folder means a bare file name, hence ".".
void sync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace

Result<void> write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    fs::path tmp;
    auto created = create_temp(target, tmp, mode);
    if (!created.ok()) return std::move(created).release_error().context(fmt::format("writing tmp {}", tmp.string()));
    if (auto filled = fill_temp(created.release_value(), bytes); !filled.ok()) {
        ::unlink(tmp.c_str());
        return std::move(filled).release_error().context(fmt::format("writing tmp {}", tmp.string()));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Captured before unlink, which may overwrite errno.
        Error failed = errno_error();
        ::unlink(tmp.c_str());
        return std::move(failed).context(fmt::format("renaming {} -> {}", tmp.string(), target.string()));
    }
    sync_folder(target.parent_path());
    return {};
}

}  // namespace halvo
