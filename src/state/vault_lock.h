// The vault ownership lock: one running Halvo per vault.
//
// The claim is an advisory exclusive lock (flock) on ".halvo/owner.lock" inside the vault, held
// through an open descriptor for the life of the process; the file's content only names the owner
// for people and for the refusal message. The lock, not the content, decides: a file nobody holds
// a lock on is stale whatever it says (a crashed owner, our own pid from before a reboot, a pid
// now used by another program, garbage, an empty file), so a crash never locks a vault for ever,
// and of two processes starting at once exactly one wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

// What the lock file says about its owner (members missing or null are nullopt).
struct ExistingVaultOwnershipRecord {
    std::optional<std::string> owner;
    std::optional<uint32_t> pid;
    std::optional<std::string> executable;
};

// Reads the content of an existing lock file. Fails on text that is not one JSON object of that
// shape: a member twice, a wrong type, or anything but white space after the object.
Result<ExistingVaultOwnershipRecord> parse_vault_ownership_record(std::string_view text);

// The compact record this process writes: {"owner":"desktop","pid":..,"executable":..,"acquiredAt":..}.
std::string vault_ownership_record_text(uint32_t pid, const std::optional<std::string>& executable,
                                        const std::string& acquired_at);

// The running executable's file name (lossy UTF-8), or nullopt when it cannot be found.
std::optional<std::string> current_executable_name();

// Holds the claim. Destroying it removes the file (when it is still ours) and releases the lock.
class VaultOwnershipLock {
public:
    VaultOwnershipLock(std::filesystem::path path, UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}
    ~VaultOwnershipLock();
    VaultOwnershipLock(const VaultOwnershipLock&) = delete;
    VaultOwnershipLock& operator=(const VaultOwnershipLock&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    UniqueFd m_fd;
};

// Claims the vault: when the vault folder exists, creates ".halvo" in it when missing, opens or
// creates "owner.lock" (never through a symbolic link), takes the lock without waiting and
// rewrites the file in place with this process's record (flushed to the device).
// - The vault folder does not exist: a null claim, nothing created, so the folder's absence is
//   still reported as such by whatever needs it ("notes folder not found").
// - "owner.lock" is a symbolic link or not a regular file: "{path} is not a regular file"; the
//   file (or the link's target) is left as it is.
// - Locked by another process: "vault is already owned by another Halvo process ({content})", the
//   file's content read at that moment, or "unknown lock owner" when it cannot be read. The file
//   is left as it is.
// - Taking over a stale file with content: writes "Removed stale vault lock owned by {owner}
//   (pid {pid})." to standard error ("unknown" for what the content does not say).
// - Folder, open, write or sync failures: the system's error text.
// Setting up the application adds k_vault_in_use_prefix in front of the error.
Result<std::unique_ptr<VaultOwnershipLock>> acquire_vault_lock(const std::filesystem::path& vault_dir);

inline constexpr std::string_view k_vault_in_use_prefix = "Failed to start Halvo because the vault is in use: ";

// The claim a process holds on its vault, shared by start-up, set_config (which moves it when the
// notes folder changes) and shutdown (which releases it after the vault's writers stopped).
// Threads: any thread.
class VaultClaim {
public:
    // Claims `vault_dir` (acquire_vault_lock, its errors with k_vault_in_use_prefix in front) and
    // releases the claim held before. On an error the claim held before stays.
    Result<void> claim(const std::filesystem::path& vault_dir);

    // Puts a lock taken with acquire_vault_lock in force (null: none) and releases the one before.
    void replace(std::unique_ptr<VaultOwnershipLock> lock);

    // Releases the claim held, if any.
    void release() { replace(nullptr); }

    // The lock file held, if any.
    std::optional<std::filesystem::path> lock_path() const;

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<VaultOwnershipLock> m_lock;
};

}  // namespace halvo
