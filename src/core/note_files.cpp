/*
 * Writes, creates and moves note files so that a reader sees the old content or the new, never a
 * half-written file. New text goes to a temporary file beside the target, is flushed to disk, and
 * only then is renamed into place; the folder is flushed afterwards. Replacing overwrites the
 * target, while creating and moving fail if the name is taken. A process-wide hook behind a mutex
 * runs just before each of those non-replacing renames.
 */
#include "core/note_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errno_error.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "core/write_all.h"
#include "core/write_atomic.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(const fs::path&)>& hook_slot() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

// The hook is copied under the lock and called after it, so a hook that sets another hook does not
// deadlock on the mutex.
void run_placement_hook(const fs::path& target) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook) hook(target);
}

enum class Placement { Replace, NoReplace };

// The kernel checks and renames in one step and fails with EEXIST if the name is taken; testing
// first would leave a gap for another process.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// A rename is sure to survive a crash only once its folder is flushed. Failure is ignored, as the
// rename has already happened.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// A new file beside `target`, never an existing one.
Result<std::pair<fs::path, UniqueFd>> open_temporary(const fs::path& target, mode_t mode) {
    fs::path tmp = atomic_temp_path(target);
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{tmp, UniqueFd(fd)};
        int code = errno;
        // Only a taken name is worth another try, with a random part added; other errors would
        // likely meet the next name too.
        if (code != EEXIST) return errno_error(code).context(fmt::format("writing tmp {}", tmp.string()));
        tmp = atomic_temp_path(target, "." + uuid_v4_hex16().substr(0, 8));
    }
    return Error("no free temporary name").context(fmt::format("writing tmp {}", tmp.string()));
}

Result<void> write_through_temporary(const fs::path& target, std::string_view text, mode_t mode,
                                     bool exact_mode, Placement placement) {
    auto opened = TRY(open_temporary(target, mode));
    const fs::path tmp = opened.first;
    UniqueFd fd = std::move(opened.second);
    // Arguments are built before this runs, so unlink cannot overwrite the errno being reported.
    auto fail = [&](Error error) -> Result<void> {
        ::unlink(tmp.c_str());
        return error;
    };
    const std::string tmp_context = fmt::format("writing tmp {}", tmp.string());
    if (auto written = write_all(fd.get(), text); !written.ok()) return fail(written.release_error().context(tmp_context));
    // Creation applied the umask; a replaced note keeps exactly the bits it had.
    if (exact_mode && ::fchmod(fd.get(), mode) != 0) return fail(errno_error().context(tmp_context));
    // Flushed before the rename, or a crash could leave the final name on an empty or partial
    // file.
    if (::fsync(fd.get()) != 0) return fail(errno_error().context(tmp_context));
    fd.reset();
    const std::string rename_context = fmt::format("renaming {} -> {}", tmp.string(), target.string());
    if (placement == Placement::NoReplace) {
        run_placement_hook(target);
        if (rename_no_replace(tmp, target) != 0) return fail(errno_error());
    } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return fail(errno_error().context(rename_context));
    }
    sync_folder(target.parent_path());
    return {};
}

}  // namespace

Result<void> replace_note_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path real = fs::canonical(path, ec);
        // A dangling link: writing would replace the link itself, so the system's error is better.
        if (ec) return Error(ec.message()).context(fmt::format("writing tmp {}", atomic_temp_path(path).string()));
        target = real;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        // Creating does not replace, so a file that appears after the stat is kept and the call
        // fails.
        if (errno == ENOENT) return create_note_file(target, text);
        return errno_error().context(fmt::format("writing tmp {}", atomic_temp_path(target).string()));
    }
    // A rename needs write permission on the folder, not on the file, so without this check a
    // read-only note would be replaced.
    TRY(require_writable_note(target));
    return write_through_temporary(target, text, st.st_mode & 07777, true, Placement::Replace);
}

Result<void> require_writable_note(const fs::path& path) {
    // The effective ids are the ones the kernel checks when a file is opened for writing.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return {};
    const int code = errno;
    if (code != EACCES && code != EPERM && code != EROFS) return {};
    return Error(fmt::format("{} is read-only", lossy_utf8(path.native())));
}

Result<void> create_note_file(const fs::path& path, std::string_view text) {
    return write_through_temporary(path, text, k_default_file_mode, false, Placement::NoReplace);
}

Result<void> move_note_file(const fs::path& from, const fs::path& to) {
    run_placement_hook(to);
    if (rename_no_replace(from, to) != 0) return errno_error();
    sync_folder(to.parent_path());
    if (from.parent_path() != to.parent_path()) sync_folder(from.parent_path());
    return {};
}

Result<void> replace_moved_note_file(const fs::path& from, const fs::path& to, std::string_view text) {
    auto written = replace_note_file(to, text);
    // The note already stands under its new name, so a failed write moves it back; the write's
    // error is returned even if that move fails.
    if (!written.ok()) (void)move_note_file(to, from);
    return written;
}

void set_note_placement_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

bool entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace halvo
