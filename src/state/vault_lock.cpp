/*
 * Ownership of a vault is an exclusive flock on .halvo/owner.lock, held for as long as the
 * descriptor stays open. The JSON record inside only tells others who the owner is, so a leftover
 * file that nobody has locked is taken over. Acquiring opens and locks the file, checks that the
 * path still names it, reads the old record and then writes a new one. VaultClaim keeps the
 * current lock behind a mutex and obtains the next one before letting the old one go.
 */
#include "state/vault_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/errno_error.h"
#include "core/json_reader.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace halvo {

namespace {

// Reads from offset 0 to the end with pread, so the descriptor's own file position plays no part.
// A read interrupted by a signal is repeated at the same offset, and an empty file gives an empty
// string.
Result<std::string> read_fd(int fd) {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    while (true) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error();
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// A missing key and a null both give an empty optional, while an empty string counts as present.
Result<std::optional<std::string>> optional_text(const JsonNode& record, std::string_view key) {
    const JsonNode* value = record.find(key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return Error("invalid type: " + value->describe() + ", expected a string");
    return std::optional<std::string>(value->text);
}

// Same inode as the path right now: a file removed and re-created by an owner that was shutting
// down while we opened it must not count as ours.
bool still_at_path(int fd, const std::filesystem::path& path) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    // Inode numbers are unique only within one file system, so the device must match as well.
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Blank text, as in a file just created, means there was no earlier owner to report. Text that
// does not parse is still reported, with both fields unknown.
void report_takeover(const std::string& previous) {
    if (is_ascii_blank(previous)) return;
    std::string owner = "unknown";
    std::string pid = "unknown";
    if (auto record = parse_vault_ownership_record(previous); record.ok()) {
        if (record->owner) owner = *record->owner;
        if (record->pid) pid = std::to_string(*record->pid);
    }
    std::fprintf(stderr, "Removed stale vault lock owned by %s (pid %s).\n", owner.c_str(), pid.c_str());
}

Result<void> write_record(int fd) {
    std::string text = vault_ownership_record_text(static_cast<uint32_t>(::getpid()), current_executable_name(),
                                                   format_rfc3339(std::chrono::system_clock::now()));
    // Without the truncation, a record shorter than the previous one would leave the old tail
    // behind it and the file would no longer parse.
    if (::ftruncate(fd, 0) != 0) return errno_error();
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error();
        // A write may store only part of the text: if 40 of 100 bytes go out, the next pass writes
        // the remaining 60 at offset 40.
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return errno_error();
    return {};
}

}  // namespace

Result<ExistingVaultOwnershipRecord> parse_vault_ownership_record(std::string_view text) {
    auto node = TRY(parse_json_text(text));
    if (!node.is_object()) return Error("invalid type: " + node.describe() + ", expected a map");
    // Compares each key with those before it, so a repeated key is refused even when it is one
    // this parser does not otherwise read.
    for (size_t i = 0; i < node.members.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (node.members[i].key == node.members[j].key) return Error("duplicate field `" + node.members[i].key + "`");
        }
    }
    ExistingVaultOwnershipRecord record;
    record.owner = TRY(optional_text(node, "owner"));
    record.executable = TRY(optional_text(node, "executable"));
    if (const JsonNode* pid = node.find("pid"); pid && !pid->is_null()) {
        // The bound is checked before the narrowing cast: 4294967295 is accepted, 4294967296 is an
        // error rather than wrapping to 0.
        if (pid->kind != JsonNode::Kind::Unsigned || pid->unsigned_ > UINT32_MAX) {
            return Error("invalid type: " + pid->describe() + ", expected u32");
        }
        record.pid = static_cast<uint32_t>(pid->unsigned_);
    }
    return record;
}

std::string vault_ownership_record_text(uint32_t pid, const std::optional<std::string>& executable,
                                        const std::string& acquired_at) {
    nlohmann::ordered_json record;
    record["owner"] = "desktop";
    record["pid"] = pid;
    record["executable"] = value_or_null(executable);
    record["acquiredAt"] = acquired_at;
    return dump_compact(record);
}

std::optional<std::string> current_executable_name() {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || target.filename().empty()) return std::nullopt;
    return lossy_utf8(target.filename().string());
}

VaultOwnershipLock::~VaultOwnershipLock() {
    // The unlink happens while the lock is still held, and only if the path still names our file;
    // otherwise it could delete a file that another process has since created and locked.
    if (m_fd && still_at_path(m_fd.get(), m_path)) ::unlink(m_path.c_str());
    // Closing the descriptor releases the lock, after the file is gone.
}

Result<std::unique_ptr<VaultOwnershipLock>> acquire_vault_lock(const std::filesystem::path& vault_dir) {
    struct stat vault {};
    if (::stat(vault_dir.c_str(), &vault) != 0) {
        // A missing vault folder is a success with a null lock, so callers must tell null from a
        // held lock.
        if (errno == ENOENT) return std::unique_ptr<VaultOwnershipLock>();
        return errno_error();
    }
    auto folder = vault_dir / ".halvo";
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return errno_error();
    auto path = folder / "owner.lock";

    // A file replaced under us between open and lock is retried; anything else ends the loop.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_NOFOLLOW and O_NONBLOCK: a link planted here must not make us truncate its target, nor
        // a FIFO hang the start.
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
        if (!fd) {
            if (errno == ELOOP) return Error(path.string() + " is not a regular file");
            return errno_error();
        }
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) return errno_error();
        if (!S_ISREG(held.st_mode)) return Error(path.string() + " is not a regular file");
        // LOCK_NB makes a held lock fail at once instead of waiting. flock belongs to the open
        // file, so a second open in this same process conflicts too.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return errno_error();
            auto content = read_fd(fd.get());
            std::string owner = content.ok() ? content.value() : "unknown lock owner";
            return Error("vault is already owned by another Halvo process (" + owner + ")");
        }
        // Going round again closes this descriptor, which drops the lock on the file that is no
        // longer at the path.
        if (!still_at_path(fd.get(), path)) continue;
        // The old record has to be read before write_record truncates it. A failed read only skips
        // the takeover message.
        auto previous = read_fd(fd.get());
        if (previous.ok()) report_takeover(previous.value());
        TRY(write_record(fd.get()));
        return std::make_unique<VaultOwnershipLock>(path, std::move(fd));
    }
    return Error("failed to acquire vault lock");
}

Result<void> VaultClaim::claim(const std::filesystem::path& vault_dir) {
    // The lock held so far is untouched until the new one is obtained, so a failed claim leaves
    // the earlier vault owned. A null result for a missing folder still replaces, and so releases,
    // the earlier lock.
    auto lock = acquire_vault_lock(vault_dir);
    if (!lock.ok()) return Error(std::string(k_vault_in_use_prefix) + lock.error().message());
    replace(lock.release_value());
    return {};
}

void VaultClaim::replace(std::unique_ptr<VaultOwnershipLock> lock) {
    std::unique_ptr<VaultOwnershipLock> before;
    {
        std::lock_guard guard(m_mutex);
        before = std::exchange(m_lock, std::move(lock));
    }
    // `before` removes its file and releases its lock here, outside the mutex.
}

// Returns a copy made under the mutex, which stays valid after another thread replaces the lock.
std::optional<std::filesystem::path> VaultClaim::lock_path() const {
    std::lock_guard guard(m_mutex);
    if (!m_lock) return std::nullopt;
    return m_lock->path();
}

}  // namespace halvo
