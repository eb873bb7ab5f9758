/*
 * Installs an update archive over a prefix in two steps, so that the running files stay untouched
 * until everything is unpacked. Staging writes each file under a hidden name beside its target and
 * records it, along with the folders it had to make. Committing then renames the files into place,
 * undoing the renames if one fails. The staged object owns what it recorded: destroying it before
 * a successful commit removes the hidden files and the new folders. Staging must therefore come
 * first, and its result must live until the commit.
 */
#include "updater/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/handles.h"
#include "core/unique_fd.h"

namespace halvo {

namespace {

using ArchivePtr = std::unique_ptr<archive, Freer<archive_read_free>>;

// Takes the code as an argument so that callers can save errno before cleanup calls change it.
Error system_error(int code) { return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"); }

// The entry's name relative to the prefix, or an error when it could leave it.
Result<std::filesystem::path> relative_name(const char* raw) {
    // A null name becomes empty and is refused. "./bin/halvo" gives "bin/halvo", and "./" gives an
    // empty path, which stage skips. "a/../b" is refused even though it would stay inside the
    // prefix.
    std::string name = raw ? raw : "";
    if (name.empty() || name.front() == '/') return Error("update package entry " + name + " is not allowed");
    std::filesystem::path out;
    for (const auto& part : std::filesystem::path(name)) {
        if (part == "..") return Error("update package entry " + name + " is not allowed");
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

// A hidden name beside `target`, on the same file system so that renames stay atomic.
std::filesystem::path hidden_beside(const std::filesystem::path& target, std::string_view suffix) {
    // For "bin/halvo" and ".halvo-update" the result is "bin/.halvo.halvo-update".
    std::string name = ".";
    name += target.filename().string();
    name += suffix;
    return target.parent_path() / name;
}

bool readable_archive_error(archive* a, Error& out) {
    // libarchive may have no text for an error, hence the fallback. The text belongs to the
    // reader, so it is copied while the reader is alive.
    const char* text = archive_error_string(a);
    out = Error(std::string("invalid update package: ") + (text ? text : "unreadable archive"));
    return true;
}

}  // namespace

StagedUpdate::StagedUpdate(StagedUpdate&& other) noexcept
    : m_files(std::move(other.m_files)), m_created_dirs(std::move(other.m_created_dirs)) {
    // The source must forget its files, or its destructor would delete those now owned by the new
    // object.
    other.m_files.clear();
    other.m_created_dirs.clear();
}

StagedUpdate::~StagedUpdate() { discard(); }

void StagedUpdate::discard() {
    for (const auto& [staged, target] : m_files) ::unlink(staged.c_str());
    // Folders were recorded parent first, so going backwards empties a parent before its own turn.
    // rmdir leaves a folder that still holds something else.
    for (auto it = m_created_dirs.rbegin(); it != m_created_dirs.rend(); ++it) ::rmdir(it->c_str());
    m_files.clear();
    m_created_dirs.clear();
}

Result<StagedUpdate> StagedUpdate::stage(std::string_view tar_gz, const std::filesystem::path& prefix) {
    ArchivePtr reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Every return below that carries an error destroys this object, which removes whatever was
    // unpacked so far.
    StagedUpdate staged;
    Error error("");
    if (archive_read_open_memory(reader.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) {
        readable_archive_error(reader.get(), error);
        return error;
    }

    // Every folder a file goes into: made when missing, and remembered so a failure removes it.
    auto ensure_dir = [&staged](const std::filesystem::path& dir, const std::filesystem::path& prefix) -> Result<void> {
        std::filesystem::path current = prefix;
        // When `dir` is the prefix itself the relative path is ".", so nothing is checked or made.
        for (const auto& part : dir.lexically_relative(prefix)) {
            if (part == ".") continue;
            current /= part;
            struct stat info{};
            // lstat does not follow links: a symbolic link where a folder should be is refused, so
            // files cannot land outside the prefix through it.
            if (::lstat(current.c_str(), &info) == 0) {
                if (!S_ISDIR(info.st_mode)) return Error("update package entry " + current.string() + " is not allowed");
                continue;
            }
            if (::mkdir(current.c_str(), 0755) != 0) return system_error(errno);
            staged.m_created_dirs.push_back(current);
        }
        return {};
    };

    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings from libarchive count as failures too, since anything but ARCHIVE_OK stops the
        // staging.
        if (status != ARCHIVE_OK) {
            readable_archive_error(reader.get(), error);
            return error;
        }
        auto name = TRY(relative_name(archive_entry_pathname(entry)));
        mode_t type = archive_entry_filetype(entry);
        // A hard link in a tar can carry the type of a regular file, so the type alone would let
        // it through.
        bool link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
        if (link || (type != AE_IFREG && type != AE_IFDIR)) {
            return Error("update package entry " + std::string(archive_entry_pathname(entry)) + " is not allowed");
        }
        if (name.empty()) continue;
        std::filesystem::path target = prefix / name;
        if (type == AE_IFDIR) {
            TRY(ensure_dir(target, prefix));
            continue;
        }
        TRY(ensure_dir(target.parent_path(), prefix));
        struct stat existing{};
        // A missing target is fine, as the file is then new. An existing one must be a regular
        // file, so a link or folder is never replaced.
        if (::lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
            return Error("update package entry " + name.string() + " is not allowed");
        }
        std::filesystem::path temporary = hidden_beside(target, ".halvo-update");
        ::unlink(temporary.c_str());  // a leftover of an earlier, interrupted install
        // Only the execute bits of the archive count: 0700 becomes 0755 and 0600 becomes 0644, and
        // a set-user-id bit is dropped.
        mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd) return system_error(errno);
        // Recorded before the first byte is written, so a failed write still gets its partial file
        // removed.
        staged.m_files.emplace_back(temporary, target);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            // Blocks carry their own offset because a sparse file's holes are not delivered;
            // seeking past them leaves zeros.
            if (::lseek(fd.get(), offset, SEEK_SET) < 0) return system_error(errno);
            for (size_t done = 0; done < size;) {
                // write may take less than asked: after 10 of 16 bytes the next turn starts at
                // byte 10. A signal before any byte was written just repeats the call.
                ssize_t written = ::write(fd.get(), static_cast<const char*>(block) + done, size - done);
                if (written < 0) {
                    if (errno == EINTR) continue;
                    return system_error(errno);
                }
                done += static_cast<size_t>(written);
            }
        }
        if (status != ARCHIVE_EOF) {
            readable_archive_error(reader.get(), error);
            return error;
        }
        // Setting the size covers a hole at the end, which no block would write. The data is
        // synced before a later rename can make this file the installed one.
        if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0 || ::fsync(fd.get()) != 0) return system_error(errno);
        ::fchmod(fd.get(), mode);  // the umask may have narrowed it
    }
    if (staged.m_files.empty()) return Error("invalid update package: no files");
    return staged;
}

Result<void> StagedUpdate::commit() {
    // Each old file is first kept under a second name (a hard link, so nothing is copied); a rename
    // that fails puts every file back as it was, so a half-updated program is never left behind.
    struct Slot {
        std::filesystem::path staged, target, previous;
        bool had_previous = false;
    };
    std::vector<Slot> slots;
    slots.reserve(m_files.size());
    auto drop_previous = [&slots] {
        for (const auto& slot : slots) {
            if (slot.had_previous) ::unlink(slot.previous.c_str());
        }
    };
    // This first pass only adds second names, so a failure in it leaves every target as it was and
    // the staged files still owned.
    for (const auto& [staged, target] : m_files) {
        Slot slot{staged, target, hidden_beside(target, ".halvo-previous")};
        ::unlink(slot.previous.c_str());  // a leftover of an earlier, interrupted install
        if (::link(target.c_str(), slot.previous.c_str()) == 0) {
            // ENOENT means the target is new and has no old file to keep; undoing it later means
            // deleting it.
            slot.had_previous = true;
        } else if (errno != ENOENT) {
            int code = errno;
            drop_previous();
            return system_error(code);
        }
        slots.push_back(std::move(slot));
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        if (::rename(slots[i].staged.c_str(), slots[i].target.c_str()) == 0) continue;
        // Saved now, because the undo calls below may overwrite errno.
        int code = errno;
        // With three files and a failure at i = 1, target 0 gets its old file back, or is deleted
        // if it was new. Targets 1 and 2 were not replaced, so the next loop just drops their
        // second names.
        for (size_t j = 0; j < i; ++j) {
            if (slots[j].had_previous) {
                ::rename(slots[j].previous.c_str(), slots[j].target.c_str());
            } else {
                ::unlink(slots[j].target.c_str());
            }
        }
        for (size_t j = i; j < slots.size(); ++j) {
            if (slots[j].had_previous) ::unlink(slots[j].previous.c_str());
        }
        // The first i staged names no longer exist; the rest stay recorded for discard to remove.
        m_files.erase(m_files.begin(), m_files.begin() + static_cast<std::ptrdiff_t>(i));  // already moved
        return system_error(code);
    }
    // The old files are given up only after the last rename has succeeded.
    drop_previous();
    m_files.clear();
    // The new folders now belong to the installation; if they stayed recorded, the destructor
    // would remove those that are empty.
    m_created_dirs.clear();
    return {};
}

}  // namespace halvo
