// The configuration-update lock: every copy-change-save of ".halvo.json" runs under it, so two
// writers (two commands in the application, or the application and halvo-cli) cannot interleave
// and leave one writer's record in force with the other's side effects.
//
// It is two locks taken in this order: one process-wide mutex, then an exclusive `flock` on the
// file ".halvo.json.lock" beside the configuration file. The mutex comes first because `flock`
// locks of one process on two descriptors would block each other. Both are released when the
// ConfigUpdateLock is destroyed.
//
// Nesting rule: a thread that holds the lock must not ask for it again; that call fails with
// "configuration update already in progress on this thread" instead of deadlocking. Code run
// under the lock therefore never calls update_config or set_config.
//
// Threads: any thread. The lock belongs to the thread that took it and is released on that thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

inline constexpr std::string_view k_config_lock_suffix = ".lock";
inline constexpr const char* k_config_update_nested_text = "configuration update already in progress on this thread";

class ConfigUpdateLock {
public:
    // Blocks until both locks are held. Creates the folder of `config_path` when missing, and the
    // lock file (mode 0600, never through a symbolic link). Errors: the nesting text above;
    // "creating {folder}: {system text}"; "opening {lock file}: {system text}"; "locking {lock
    // file}: {system text}". On an error no lock is held.
    static Result<ConfigUpdateLock> acquire(const std::filesystem::path& config_path);

    // ".halvo.json.lock" for ".halvo.json": the file whose `flock` other processes wait on.
    static std::filesystem::path lock_file_path(const std::filesystem::path& config_path);

    ConfigUpdateLock(ConfigUpdateLock&& other) noexcept;
    ConfigUpdateLock& operator=(ConfigUpdateLock&&) = delete;
    ConfigUpdateLock(const ConfigUpdateLock&) = delete;
    ConfigUpdateLock& operator=(const ConfigUpdateLock&) = delete;
    ~ConfigUpdateLock();

private:
    ConfigUpdateLock(std::unique_lock<std::mutex> process, UniqueFd file);

    std::unique_lock<std::mutex> m_process;
    UniqueFd m_file;  // the flock goes with the descriptor's close
};

}  // namespace halvo
