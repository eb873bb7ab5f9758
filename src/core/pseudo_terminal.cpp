/*
 * Starts a program on a new pseudo-terminal and hands back separate objects for reading, writing,
 * resizing, waiting and killing. Spawning first checks arguments, environment, folder and program
 * in the parent, then opens the terminal and forks; the child sets itself up and execs, and a pipe
 * carries back a failure of its last steps. The waiting and killing objects share one record,
 * whose mutex orders reaping against signalling so that a reused pid is not hit. Dropping the
 * waiting object kills and reaps a child that has not been waited for.
 */
#include "core/pseudo_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/executable_file.h"

extern char** environ;

namespace halvo {

struct PseudoTerminalChildRecord {
    pid_t pid = -1;
    std::mutex mutex;
    bool reaped = false;  // guarded by mutex; once true the pid (and group id) may be someone else's
};

namespace {

std::string system_text(int error) { return std::strerror(error); }

// Order matters: the inherited variables are copied, the scrubbed ones erased, and the overrides
// set last, so an override can bring a scrubbed name back. If the inherited block holds a name
// twice, emplace keeps the first value.
std::map<std::string, std::string> child_environment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    for (auto name : k_child_scrubbed_variables) env.erase(std::string(name));
    for (const auto& [name, value] : overrides) env[name] = value;
    return env;
}

std::optional<std::filesystem::path> find_program(const std::filesystem::path& program,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::filesystem::path& cwd) {
    const std::string& text = program.native();
    if (text.empty()) return std::nullopt;
    if (text.find('/') != std::string::npos) {
        // A relative path containing a slash is taken from the child's folder, not this process's,
        // because that is where the program will run.
        std::filesystem::path path = program.is_absolute() || cwd.empty() ? program : cwd / program;
        return is_executable_file(path) ? std::optional(path) : std::nullopt;
    }
    auto found = env.find("PATH");
    std::string search = found != env.end() ? found->second : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The test is <= so that an empty search text or a trailing colon still yields one empty
    // entry, which means the child's folder. With cwd "/w", the search text "/usr/bin::bin" tries
    // /usr/bin, /w and /w/bin in that order.
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::filesystem::path folder = search.substr(start, end - start);
        if (folder.empty()) folder = cwd.empty() ? std::filesystem::path(".") : cwd;
        else if (folder.is_relative() && !cwd.empty()) folder = cwd / folder;
        if (is_executable_file(folder / program)) return folder / program;
        start = end + 1;
    }
    return std::nullopt;
}

// What the child reports through the error pipe before it dies.
struct ChildFailure {
    int stage;  // 1: working folder, 2: exec
    int error;
};

// Takes errno before any other call can change it. Leaves through _exit so that exit handlers and
// buffered output copied from the parent do not run a second time in the child.
[[noreturn]] void child_fail(int report, int stage) {
    ChildFailure failure{stage, errno};
    (void)!::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// Runs in the forked child. The parent has other threads: only async-signal-safe calls from here
// on, everything it needs prepared before the fork.
[[noreturn]] void child_main(int terminal, int report, const char* path, char* const* argv, char* const* envp,
                             const char* cwd) {
    ::setsid();
    ::syscall(SYS_ioctl, terminal, TIOCSCTTY, 0);
    // dup2 onto a different number leaves close-on-exec off in the copy, so the three standard
    // streams survive the exec.
    for (int fd = 0; fd < 3; ++fd) ::dup2(terminal, fd);
    if (terminal > 2 && terminal != report) ::close(terminal);
    // Closes everything from 3 up except the report descriptor, which is still needed if chdir or
    // exec fails. With report at 7, this closes 3 to 6 and the next call closes 8 upwards; with
    // report at 3 there is nothing below it to close.
    if (report > 3) ::syscall(SYS_close_range, 3u, unsigned(report) - 1, 0u);
    ::syscall(SYS_close_range, unsigned(report) + 1, UINT_MAX, 0u);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    // Exec resets caught signals by itself but keeps ignored ones ignored, so each is set to
    // default here. The calls for SIGKILL and SIGSTOP fail, which does no harm.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd && ::chdir(cwd) != 0) child_fail(report, 1);
    ::execve(path, argv, envp);
    child_fail(report, 2);
}

// Owns the strings behind a null-terminated pointer array for execve. The pointers refer into
// `texts`, so call data() only once the texts are complete and leave them unchanged while the
// array is in use.
struct CStrings {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    char* const* data() {
        pointers.clear();
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// The lower bound of 3 keeps the copy off the standard stream numbers, and close-on-exec is set in
// the same call, leaving no gap in which another thread's fork and exec could leak it.
Result<UniqueFd> duplicate(int fd, std::string_view prefix) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return Error(std::string(prefix) + "opening terminal: " + system_text(errno));
    return UniqueFd(copy);
}

// The group is signalled before the wait, while the unreaped child still reserves its id. The lock
// is held throughout, so a concurrent killer either signals before the reap or sees `reaped` and
// does nothing.
void reap(PseudoTerminalChildRecord& record) {
    std::lock_guard lock(record.mutex);
    if (record.reaped || record.pid <= 0) return;
    ::kill(-record.pid, SIGKILL);
    while (::waitpid(record.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    record.reaped = true;
}

}  // namespace

Result<void> PseudoTerminalMaster::resize(PseudoTerminalSize size) {
    struct winsize window {};
    window.ws_row = size.rows;
    window.ws_col = size.cols;
    if (::ioctl(m_fd.get(), TIOCSWINSZ, &window) != 0) return Error("resizing terminal: " + system_text(errno));
    return {};
}

// A zero capacity may also give 0, which a caller cannot tell from end of data.
Result<size_t> PseudoTerminalReader::read(char* buffer, size_t capacity) {
    for (;;) {
        ssize_t n = ::read(m_fd.get(), buffer, capacity);
        if (n >= 0) return size_t(n);
        if (errno == EINTR) continue;
        if (errno == EIO) return size_t(0);
        return Error(system_text(errno));
    }
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6. After an error, some of the bytes may already have been sent, and the count is not
// reported.
Result<void> PseudoTerminalWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(m_fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error("writing to terminal: " + system_text(errno));
        }
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

Result<void> PseudoTerminalKiller::kill() {
    std::lock_guard lock(m_record->mutex);
    // Checked and signalled under one lock, so wait() cannot reap the child in between. Killing
    // does not reap; that is left to the child object.
    if (m_record->reaped) return {};
    // The child leads its own session, so its pid is its process group's id.
    if (::kill(-m_record->pid, SIGKILL) != 0 && errno != ESRCH)
        return Error("killing terminal process: " + system_text(errno));
    return {};
}

// Needs no lock, since the pid is set before the record is shared and does not change afterwards,
// even once the child is reaped.
pid_t PseudoTerminalKiller::pid() const { return m_record->pid; }

PseudoTerminalChild::~PseudoTerminalChild() {
    // The record is null in a moved-from object, which then has nothing to reap.
    if (m_record) reap(*m_record);
}

pid_t PseudoTerminalChild::pid() const { return m_record->pid; }

Result<ExitStatus> PseudoTerminalChild::wait() {
    // Wait without reaping first: the group id stays valid for the killer until the reap below,
    // which happens under the killer's lock.
    siginfo_t info {};
    // Blocks without the mutex, so the killer can still get in and end the child being waited for.
    for (;;) {
        if (::waitid(P_PID, id_t(m_record->pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return Error("waiting for terminal process: " + system_text(errno));
    }
    std::lock_guard lock(m_record->mutex);
    int status = 0;
    pid_t done;
    // The child has already ended, so this returns promptly and the lock is held only briefly.
    while ((done = ::waitpid(m_record->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done < 0) return Error("waiting for terminal process: " + system_text(errno));
    m_record->reaped = true;
    // A child calling exit(3) gives code 3 and no signal; one ended by SIGKILL gives signal 9 and
    // no code.
    if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
    return ExitStatus{std::nullopt, WIFSIGNALED(status) ? std::optional(WTERMSIG(status)) : std::nullopt};
}

std::optional<std::filesystem::path> resolve_terminal_program(const std::filesystem::path& program,
                                                               const std::map<std::string, std::string>& env,
                                                               const std::filesystem::path& cwd) {
    return find_program(program, child_environment(env), cwd);
}

Result<PseudoTerminalProcess> spawn_on_pseudo_terminal(const PseudoTerminalCommand& command, PseudoTerminalSize size) {
    const std::string prefix = "spawning " + command.program.string() + ": ";
    CStrings argv;
    argv.texts.push_back(command.program.string());
    for (const auto& arg : command.args) argv.texts.push_back(arg);
    for (const auto& text : argv.texts)
        if (text.find('\0') != std::string::npos) return Error(prefix + "argument contains a NUL byte");
    CStrings envp;
    auto env = child_environment(command.env);
    for (const auto& [name, value] : env) {
        // The explicit length 2 is needed to include the NUL in the search set; a plain literal
        // would stop before it. Inherited names were split at their first '=', so it is an
        // override that fails here.
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos)
            return Error(prefix + "environment entry " + name + " is invalid");
        envp.texts.push_back(name + "=" + value);
    }
    if (!command.cwd.empty()) {
        struct stat info {};
        if (::stat(command.cwd.c_str(), &info) != 0)
            return Error(prefix + "working folder " + command.cwd.string() + ": " + system_text(errno));
        if (!S_ISDIR(info.st_mode))
            return Error(prefix + "working folder " + command.cwd.string() + ": " + system_text(ENOTDIR));
    }
    auto path = find_program(command.program, env, command.cwd);
    if (!path) {
        // Name the reason exec would give: a missing file, or one that cannot be run.
        bool exists = command.program.native().find('/') != std::string::npos &&
                      std::filesystem::exists(command.program.is_absolute() || command.cwd.empty()
                                                  ? command.program
                                                  : command.cwd / command.program);
        // A bare name not found in PATH gets the "No such file" text, even if a file of that name
        // without execute permission lies in one of the folders.
        return Error(prefix + system_text(exists ? EACCES : ENOENT));
    }
    // Made absolute because the child changes folder before exec. With cwd "work" and program
    // "./run", the relative "work/./run" would otherwise be looked up inside "work" again. argv[0]
    // keeps the name as given.
    std::string path_text = std::filesystem::absolute(*path).string();

    struct winsize window {};
    window.ws_row = size.rows;
    window.ws_col = size.cols;
    int master_fd = -1, child_fd = -1;
    if (::openpty(&master_fd, &child_fd, nullptr, nullptr, &window) != 0)
        return Error(prefix + "opening terminal: " + system_text(errno));
    UniqueFd master(master_fd), child_side(child_fd);
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    int ends[2];
    // Close-on-exec makes this pipe tell the outcomes apart: a successful exec closes the write
    // end and the parent reads 0 bytes, while a failure arrives as a full ChildFailure.
    if (::pipe2(ends, O_CLOEXEC) != 0) return Error(prefix + "opening terminal: " + system_text(errno));
    UniqueFd report_read(ends[0]), report_write(ends[1]);

    const char* cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
    // Both arrays are built before the fork because data() allocates, and another thread could
    // hold the allocator's lock at the moment of forking.
    char* const* args = argv.data();
    char* const* vars = envp.data();
    pid_t pid = ::fork();
    if (pid < 0) return Error(prefix + system_text(errno));
    if (pid == 0) child_main(child_side.get(), report_write.get(), path_text.c_str(), args, vars, cwd);

    auto record = std::make_shared<PseudoTerminalChildRecord>();
    record->pid = pid;
    // Created right after the fork so that every later error return destroys it, which kills and
    // reaps the child.
    auto child = std::make_unique<PseudoTerminalChild>(record);
    child_side.reset();
    // The parent's copy must go before the read below, or the pipe would never reach its end and
    // the read would block after a successful exec.
    report_write.reset();
    ChildFailure failure{};
    ssize_t got;
    while ((got = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got == ssize_t(sizeof failure)) {
        child.reset();  // reaps it
        if (failure.stage == 1)
            return Error(prefix + "working folder " + command.cwd.string() + ": " + system_text(failure.error));
        return Error(prefix + system_text(failure.error));
    }

    PseudoTerminalProcess process;
    process.reader = std::make_unique<PseudoTerminalReader>(TRY(duplicate(master.get(), prefix)));
    process.writer = std::make_unique<PseudoTerminalWriter>(TRY(duplicate(master.get(), prefix)));
    // The original descriptor is moved away only after both duplicates have been made from it.
    process.master = std::make_unique<PseudoTerminalMaster>(std::move(master));
    process.killer = std::make_unique<PseudoTerminalKiller>(record);
    process.child = std::move(child);
    return process;
}

}  // namespace halvo
