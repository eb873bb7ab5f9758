/*
 * Serialises configuration updates with two locks: a mutex between the threads of this process and
 * an flock on a separate lock file between processes. acquire takes the mutex, then the file lock,
 * and the returned object holds both until it is destroyed. A per-thread flag turns a nested
 * request into an error.
 */
#include "config/config_update_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>

namespace halvo {

namespace fs = std::filesystem;

namespace {

// One mutex serves every path, so updates of two different files in this process also wait for
// each other.
std::mutex& process_lock() {
    static std::mutex lock;
    return lock;
}

// Set while this thread holds the lock, so a nested request fails instead of deadlocking.
thread_local bool t_holding = false;

Result<void> create_folder(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error("creating " + folder.string() + ": " + std::strerror(ec.value()));
    return {};
}

}  // namespace

fs::path ConfigUpdateLock::lock_file_path(const fs::path& config_path) {
    fs::path out = config_path;
    // Appends to the file name itself; the / operator would make the suffix a child of the
    // configuration file.
    out += std::string(k_config_lock_suffix);
    return out;
}

Result<ConfigUpdateLock> ConfigUpdateLock::acquire(const fs::path& config_path) {
    // Has to come before the mutex: locking a std::mutex again on the thread that owns it is
    // undefined behaviour.
    if (t_holding) return Error(k_config_update_nested_text);
    std::unique_lock process(process_lock());
    TRY(create_folder(config_path.parent_path()));

    const fs::path lock_path = lock_file_path(config_path);
    UniqueFd file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return Error("opening " + lock_path.string() + ": " + std::strerror(errno));
    int rc;
    do {
        // A signal can interrupt the wait, in which case it starts again. On the error returns the
        // local objects release whatever was taken.
        rc = ::flock(file.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error("locking " + lock_path.string() + ": " + std::strerror(errno));
    return ConfigUpdateLock(std::move(process), std::move(file));
}

ConfigUpdateLock::ConfigUpdateLock(std::unique_lock<std::mutex> process, UniqueFd file)
    : m_process(std::move(process)), m_file(std::move(file)) {
    // Set only once both locks are held, so a failed acquire does not block this thread's next
    // attempt.
    t_holding = true;
}

ConfigUpdateLock::ConfigUpdateLock(ConfigUpdateLock&& other) noexcept
    : m_process(std::move(other.m_process)), m_file(std::move(other.m_file)) {}

// Must run on the thread that acquired the lock, because both the mutex and t_holding belong to
// that thread.
ConfigUpdateLock::~ConfigUpdateLock() {
    if (!m_process.owns_lock()) return;  // moved from
    m_file.reset();                      // the flock first: the process mutex guards it
    t_holding = false;
    m_process.unlock();
}

}  // namespace halvo
