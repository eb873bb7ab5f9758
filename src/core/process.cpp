#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/unique_fd.h"

extern char** environ;

namespace halvo {

namespace {

constexpr size_t k_read_chunk = 64 * 1024;

// Where a line counts as long: past it, a stream with a line limit holds room for a line of that
// limit rather than growing step by step (each step a copy of the whole line into new memory).
// Far above the lines most programs write, so their buffers stay small.
constexpr size_t k_long_line_bytes = size_t(1) << 20;

std::string system_text(int error_number) { return std::strerror(error_number); }

// The first '\r' or '\n' at or after `from`, or npos. Eight bytes at a time: a long line is looked
// through once per read, and a search for either of two characters would call memchr per byte.
size_t find_line_end(std::string_view text, size_t from) {
    constexpr uint64_t k_ones = 0x0101010101010101ull, k_highs = 0x8080808080808080ull;
    auto has_zero_byte = [](uint64_t x) { return (x - k_ones) & ~x & k_highs; };
    size_t at = from;
    for (uint64_t x = 0; at + 8 <= text.size(); at += 8) {
        std::memcpy(&x, text.data() + at, 8);
        if (has_zero_byte(x ^ (k_ones * '\n')) | has_zero_byte(x ^ (k_ones * '\r'))) break;
    }
    for (; at < text.size(); ++at)
        if (text[at] == '\n' || text[at] == '\r') return at;
    return std::string_view::npos;
}

// Moves every complete line at the front of `partial` into `events`. See the header for where a
// line ends; a carriage return as the last byte ends its line without waiting for what follows.
// Bytes before `from` hold no line end (partial never ends with a carriage return).
void take_lines(std::string& partial, size_t from, ProcessEvent::Kind kind, std::deque<ProcessEvent>& events) {
    size_t start = 0;
    while (true) {
        size_t end = find_line_end(partial, std::max(start, from));
        if (end == std::string::npos) break;
        if (partial[end] == '\r' && end + 1 < partial.size() && partial[end + 1] == '\n') ++end;
        const size_t length = end + 1 - start;
        if (start == 0 && length >= partial.size() - length) {
            // The line is most of what is held (a long line ends in this read): the buffer itself
            // becomes the line, and only the rest is copied.
            std::string rest = partial.substr(length);
            partial.resize(length);
            events.push_back({kind, std::move(partial), {}});
            partial = std::move(rest);
            from = 0;
            continue;
        }
        events.push_back({kind, partial.substr(start, length), {}});
        start = end + 1;
    }
    partial.erase(0, start);
}

struct OutputStream {
    explicit OutputStream(ProcessEvent::Kind kind) : kind(kind) {}

    ProcessEvent::Kind kind;
    UniqueFd fd;          // parent's read end, non-blocking; closed at end of file
    std::string partial;  // bytes read after the last complete line
};

// At end of file the bytes after the last line end are the last line.
void finish_stream(OutputStream& stream, std::deque<ProcessEvent>& events) {
    if (!stream.partial.empty()) events.push_back({stream.kind, std::move(stream.partial), {}});
    stream.partial.clear();
    stream.fd.reset();
}

// Reads at most `limit` bytes from the stream's pipe, queueing the complete lines. Returns the
// count read; 0 at end of file (the stream is then finished) or when nothing was ready; -errno.
// `max_line_bytes` is the line limit the process was started with, when it has one.
ssize_t read_stream(OutputStream& stream, size_t limit, std::optional<size_t> max_line_bytes,
                    std::deque<ProcessEvent>& events) {
    char buffer[k_read_chunk];
    ssize_t n;
    do {
        n = ::read(stream.fd.get(), buffer, std::min(limit, sizeof buffer));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? 0 : -errno;
    if (n == 0) {
        finish_stream(stream, events);
        return 0;
    }
    const size_t from = stream.partial.size();
    if (max_line_bytes && from + size_t(n) > k_long_line_bytes && from + size_t(n) > stream.partial.capacity()) {
        // Room for the longest line at once: the line is never copied to a larger buffer, and
        // pages it does not reach are never given memory.
        stream.partial.reserve(std::max(*max_line_bytes, k_long_line_bytes) + k_read_chunk);
    }
    stream.partial.append(buffer, static_cast<size_t>(n));
    take_lines(stream.partial, from, stream.kind, events);
    return n;
}

// Writes what the pipe takes now (all of it on a blocking descriptor). Returns the count written,
// or -errno. SIGPIPE is blocked around the write so a child that closed its input cannot end this
// process; a SIGPIPE raised here is consumed unless one was already pending.
ssize_t write_without_sigpipe(int fd, std::string_view data) {
    sigset_t pipe_set;
    sigset_t old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n;
    do {
        n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (n < 0) return saved == EAGAIN ? 0 : -saved;
    return n;
}

ExitStatus exit_status_from(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

}  // namespace

std::string_view without_line_end(std::string_view line) {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    else if (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

struct Process::State {
    // A child still running when its owner goes away is killed, so neither it nor a zombie stays.
    ~State() {
        if (pid > 0 && !status) {
            if (own_group) ::kill(-pid, SIGKILL);
            ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    Error error(std::string_view doing, int error_number) const {
        return Error(fmt::format("{} {}: {}", doing, program, system_text(error_number)));
    }

    // Fails once the stream holds more of one line than max_line_bytes allows, letting go of it.
    Unit check_line_limit(OutputStream& stream) const {
        if (!max_line_bytes || stream.partial.size() <= *max_line_bytes) return {};
        std::string().swap(stream.partial);
        const size_t limit = *max_line_bytes;
        std::string size = limit != 0 && limit % (size_t(1) << 20) == 0 ? fmt::format("{} MiB", limit >> 20)
                           : limit != 0 && limit % 1024 == 0             ? fmt::format("{} KiB", limit >> 10)
                                                                         : fmt::format("{}-byte", limit);
        return Error(fmt::format("reading output of {}: a line longer than the {} limit", program, size));
    }

    // Reaps the child; with WNOHANG `reaped` tells whether it had ended.
    Unit reap(int options, bool& reaped) {
        int raw = 0;
        pid_t got;
        do {
            got = ::waitpid(pid, &raw, options);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return error("waiting for", errno);
        reaped = got == pid;
        if (reaped) status = exit_status_from(raw);
        return {};
    }

    // After the child ended: what it wrote is all in the pipes now, so take exactly what they
    // hold (a grandchild still writing cannot keep this going), then queue Exited.
    Unit finish_after_exit() {
        for (OutputStream* stream : {&out, &err}) {
            if (!stream->fd) continue;
            int available = 0;
            if (::ioctl(stream->fd.get(), FIONREAD, &available) < 0) available = 0;
            for (size_t left = static_cast<size_t>(available); left > 0 && stream->fd;) {
                ssize_t n = read_stream(*stream, left, max_line_bytes, events);
                if (n < 0) return error("reading output of", static_cast<int>(-n));
                TRY(check_line_limit(*stream));
                if (n == 0) break;
                left -= std::min(left, static_cast<size_t>(n));
            }
            if (stream->fd) finish_stream(*stream, events);
        }
        events.push_back({ProcessEvent::Kind::Exited, {}, *status});
        exit_queued = true;
        return {};
    }

    // Writes what the pipe takes of `rest` now; closes the input when all is written or the
    // child stopped reading.
    Unit feed_stdin(std::string_view& rest) {
        ssize_t n = write_without_sigpipe(stdin_fd.get(), rest);
        if (n == -EPIPE) rest = {};
        else if (n < 0) return error("writing to", static_cast<int>(-n));
        else rest.remove_prefix(static_cast<size_t>(n));
        if (rest.empty()) stdin_fd.reset();
        return {};
    }

    std::string program;
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd stdin_fd;
    OutputStream out{ProcessEvent::Kind::StdoutLine};
    OutputStream err{ProcessEvent::Kind::StderrLine};
    std::deque<ProcessEvent> events;   // ready to deliver, in order
    std::optional<ExitStatus> status;  // set once reaped
    bool exit_queued = false;
    bool exit_delivered = false;
    bool own_group = false;  // the child leads a process group whose id is its pid
    std::optional<size_t> max_line_bytes;
};

Process::Process(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return m_state->pid; }

Unit Process::write_stdin(std::string_view data) {
    State& s = *m_state;
    while (!data.empty()) {
        if (!s.stdin_fd) return Error(fmt::format("writing to {}: standard input is not open", s.program));
        ssize_t n = write_without_sigpipe(s.stdin_fd.get(), data);
        if (n < 0) return s.error("writing to", static_cast<int>(-n));
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (!s.stdin_fd) return Error(fmt::format("writing to {}: standard input is not open", s.program));
    return {};
}

void Process::close_stdin() { m_state->stdin_fd.reset(); }

Result<std::optional<ProcessEvent>> Process::next_event(std::optional<std::chrono::milliseconds> timeout) {
    return next_event_feeding(timeout, nullptr);
}

Result<std::optional<ProcessEvent>> Process::next_event_feeding(std::optional<std::chrono::milliseconds> timeout,
                                                                 std::string_view* stdin_rest) {
    using Clock = std::chrono::steady_clock;
    State& s = *m_state;
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;

    while (true) {
        if (!s.events.empty()) {
            ProcessEvent event = std::move(s.events.front());
            s.events.pop_front();
            if (event.kind == ProcessEvent::Kind::Exited) s.exit_delivered = true;
            return event;
        }
        if (s.exit_delivered) return ProcessEvent{ProcessEvent::Kind::Exited, {}, *s.status};
        if (s.status && !s.exit_queued) {
            TRY(s.finish_after_exit());
            continue;
        }

        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {s.pidfd.get(), POLLIN, 0};
        const nfds_t out_index = s.out.fd ? count : 4;
        if (s.out.fd) fds[count++] = {s.out.fd.get(), POLLIN, 0};
        const nfds_t err_index = s.err.fd ? count : 4;
        if (s.err.fd) fds[count++] = {s.err.fd.get(), POLLIN, 0};
        const bool feeding = stdin_rest && s.stdin_fd;
        const nfds_t in_index = feeding ? count : 4;
        if (feeding) fds[count++] = {s.stdin_fd.get(), POLLOUT, 0};

        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return s.error("reading output of", errno);
        }
        if (ready == 0) return std::optional<ProcessEvent>{};

        if (in_index < count && fds[in_index].revents) TRY(s.feed_stdin(*stdin_rest));
        for (auto [index, stream] : {std::pair{out_index, &s.out}, std::pair{err_index, &s.err}}) {
            if (index >= count || !fds[index].revents) continue;
            ssize_t n = read_stream(*stream, k_read_chunk, s.max_line_bytes, s.events);
            if (n < 0) return s.error("reading output of", static_cast<int>(-n));
            TRY(s.check_line_limit(*stream));
        }
        if (fds[0].revents) {
            bool reaped = false;
            TRY(s.reap(0, reaped));
        }
    }
}

Result<ExitStatus> Process::pump(const LineHandler& on_stdout, const LineHandler& on_stderr) {
    while (true) {
        std::optional<ProcessEvent> event = TRY(next_event());
        switch (event->kind) {
        case ProcessEvent::Kind::StdoutLine:
            if (on_stdout) on_stdout(event->line);
            break;
        case ProcessEvent::Kind::StderrLine:
            if (on_stderr) on_stderr(event->line);
            break;
        case ProcessEvent::Kind::Exited:
            return event->status;
        }
    }
}

Result<ExitStatus> Process::wait() { return pump(nullptr, nullptr); }

Result<std::optional<ExitStatus>> Process::try_wait() {
    State& s = *m_state;
    if (!s.status) {
        bool reaped = false;
        TRY(s.reap(WNOHANG, reaped));
    }
    return s.status;
}

Unit Process::kill(int signal) {
    // The pidfd names this child even after it was reaped and its pid reused.
    if (::pidfd_send_signal(m_state->pidfd.get(), signal, nullptr, 0) == 0 || errno == ESRCH) return {};
    return m_state->error("signalling", errno);
}

Unit Process::kill_group(int signal) {
    if (!m_state->own_group) return kill(signal);
    // A group id is not handed out again while any member of the group is alive.
    if (::kill(-m_state->pid, signal) == 0 || errno == ESRCH) return {};
    return m_state->error("signalling", errno);
}

namespace {

using Environment = std::map<std::string, std::string>;

// Texts that would reach the child cut short or changed are refused instead.
std::optional<std::string> invalid_text(const ProcessSpec& spec, const Environment& env) {
    auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (has_nul(spec.program.native())) return "program name contains a NUL byte";
    for (const auto& arg : spec.args) {
        if (has_nul(arg)) return "argument contains a NUL byte";
    }
    for (const auto& [name, value] : env) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
            return fmt::format("environment entry {} is invalid", name);
        }
    }
    return std::nullopt;
}

Environment child_environment(const ProcessSpec& spec) {
    Environment env;
    if (spec.env) {
        env = *spec.env;
    } else {
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            size_t equals = text.find('=');
            if (equals == std::string_view::npos || equals == 0) continue;
            env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    for (const auto& name : spec.env_remove) env.erase(name);
    for (std::string_view name : k_child_scrubbed_variables) env.erase(std::string(name));
    for (const auto& [name, value] : spec.env_overrides) env[name] = value;
    return env;
}

// The file to run: `program` itself when it holds a '/', else the first executable regular file
// of that name in the child's PATH. Returns errno (ENOENT, or EACCES when only a file without
// execute permission was found) on failure.
std::variant<std::string, int> resolve_program(const std::string& program, const Environment& env) {
    if (program.find('/') != std::string::npos) return program;
    if (program.empty()) return ENOENT;
    std::string search_path = "/usr/bin:/bin";
    if (auto it = env.find("PATH"); it != env.end()) search_path = it->second;
    else if (const char* own = std::getenv("PATH")) search_path = own;

    int failure = ENOENT;
    size_t start = 0;
    while (start <= search_path.size()) {
        size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        std::string folder = search_path.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            failure = EACCES;
        }
        start = end + 1;
    }
    return failure;
}

// A pipe whose ends are both close-on-exec and above the standard stream numbers (so setting up
// one of the child's streams cannot overwrite the pipe meant for another).
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    UniqueFd owned[2] = {UniqueFd(ends[0]), UniqueFd(ends[1])};
    for (UniqueFd& end : owned) {
        if (end.get() > STDERR_FILENO) continue;
        int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return errno;
        end.reset(moved);
    }
    read_end = std::move(owned[0]);
    write_end = std::move(owned[1]);
    return 0;
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

bool needs_fork(const ProcessSpec& spec) {
    return spec.memory_limit_bytes || spec.cpu_limit_seconds || spec.new_process_group || spec.parent_death_signal;
}

// Everything the forked child needs, prepared before the fork: between fork and exec the child of
// a threaded process may only make async-signal-safe calls (no allocation, no locks).
struct ForkPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const Stdio* modes;        // three
    const UniqueFd* child_ends;  // three; the child's ends of the pipes
    const char* cwd;           // null: stay
    const ProcessSpec* spec;
    pid_t parent;
    int report;  // close-on-exec pipe end for a failure's errno
};

[[noreturn]] void child_fail(int report, int error_number) {
    while (::write(report, &error_number, sizeof error_number) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void run_child(const ForkPlan& plan) {
    const ProcessSpec& spec = *plan.spec;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    if (spec.new_process_group && ::setpgid(0, 0) != 0) child_fail(plan.report, errno);
    if (spec.parent_death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, *spec.parent_death_signal) != 0) child_fail(plan.report, errno);
        // The parent may have gone before the tie was made.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    if (spec.memory_limit_bytes) {
        rlimit limit{*spec.memory_limit_bytes, *spec.memory_limit_bytes};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) child_fail(plan.report, errno);
    }
    if (spec.cpu_limit_seconds) {
        rlimit limit{*spec.cpu_limit_seconds, static_cast<rlim_t>(*spec.cpu_limit_seconds) + 1};
        if (::setrlimit(RLIMIT_CPU, &limit) != 0) child_fail(plan.report, errno);
    }
    for (int target = 0; target < 3; ++target) {
        if (plan.modes[target] == Stdio::Null) {
            int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) child_fail(plan.report, errno);
            if (fd != target) {
                if (::dup2(fd, target) < 0) child_fail(plan.report, errno);
                ::close(fd);
            }
        } else if (plan.modes[target] == Stdio::Pipe) {
            if (::dup2(plan.child_ends[target].get(), target) < 0) child_fail(plan.report, errno);
        }
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan.report, errno);
    // Descriptors opened elsewhere without close-on-exec must not reach the program either.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    child_fail(plan.report, errno);
}

// Starts the child through fork and exec. Returns 0 and the pid, or the errno of the failed step.
int fork_exec(ForkPlan plan, pid_t& pid) {
    UniqueFd report_read;
    UniqueFd report_write;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    report_read.reset(ends[0]);
    report_write.reset(ends[1]);
    if (report_write.get() <= STDERR_FILENO) {
        int moved = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return errno;
        report_write.reset(moved);
    }
    plan.report = report_write.get();
    plan.parent = ::getpid();

    // No handler of ours may run in the child between fork and exec.
    sigset_t all;
    sigset_t old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    pid_t child = ::fork();
    if (child == 0) run_child(plan);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (child < 0) return fork_error;

    report_write.reset();
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return child_error;
    }
    pid = child;
    return 0;
}

template <auto Destroy, typename T>
struct Destroyer {
    T* object;
    ~Destroyer() { Destroy(object); }
};

}  // namespace

Result<Process> Process::spawn(const ProcessSpec& spec) {
    auto state = std::make_unique<State>();
    state->program = spec.program.string();
    state->max_line_bytes = spec.max_line_bytes;
    auto failed = [&](std::string_view why) { return Error(fmt::format("spawning {}: {}", state->program, why)); };

    Environment env = child_environment(spec);
    if (auto invalid = invalid_text(spec, env)) return failed(*invalid);
    auto resolved = resolve_program(state->program, env);
    if (auto* failure = std::get_if<int>(&resolved)) return failed(system_text(*failure));
    if (spec.cwd) {
        struct stat info {};
        int failure = ::stat(spec.cwd->c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
        if (failure) return failed(fmt::format("working folder {}: {}", spec.cwd->string(), system_text(failure)));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Destroyer<posix_spawn_file_actions_destroy, posix_spawn_file_actions_t> actions_guard{&actions};
    // Child ends stay open here until the child has its copies.
    UniqueFd child_ends[3];
    const Stdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
    UniqueFd* parent_ends[3] = {&state->stdin_fd, &state->out.fd, &state->err.fd};
    for (int target = 0; target < 3; ++target) {
        if (modes[target] == Stdio::Null) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[target] == Stdio::Pipe) {
            int failure = target == 0 ? make_pipe(child_ends[0], state->stdin_fd)
                                      : make_pipe(*parent_ends[target], child_ends[target]);
            if (failure) return failed(system_text(failure));
            posix_spawn_file_actions_adddup2(&actions, child_ends[target].get(), target);
        }
    }
    for (UniqueFd* read_end : {&state->out.fd, &state->err.fd}) {
        if (*read_end) ::fcntl(read_end->get(), F_SETFL, ::fcntl(read_end->get(), F_GETFL) | O_NONBLOCK);
    }
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
    // Descriptors opened elsewhere without close-on-exec must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    Destroyer<posix_spawnattr_destroy, posix_spawnattr_t> attributes_guard{&attributes};
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // An ignored SIGPIPE would otherwise be inherited through exec.
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(state->program.data());
    for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_entries;
    for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // glibc's posix_spawn reports a failed exec (or chdir) as its result, not as exit code 127.
    pid_t pid = -1;
    int failure = 0;
    if (needs_fork(spec)) {
        failure = fork_exec({std::get<std::string>(resolved).c_str(), argv.data(), envp.data(), modes, child_ends,
                             spec.cwd ? spec.cwd->c_str() : nullptr, &spec, 0, -1},
                            pid);
    } else {
        failure = ::posix_spawn(&pid, std::get<std::string>(resolved).c_str(), &actions, &attributes, argv.data(),
                                envp.data());
    }
    if (failure) return failed(system_text(failure));
    state->pid = pid;
    state->own_group = spec.new_process_group;
    state->pidfd.reset(::pidfd_open(pid, 0));
    if (!state->pidfd) {
        failure = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        state->pid = -1;
        return failed(system_text(failure));
    }
    return Process(std::move(state));
}

Result<ProcessOutput> run_process(const ProcessSpec& spec, std::string_view stdin_data) {
    ProcessSpec piped = spec;
    piped.stdin_mode = piped.stdout_mode = piped.stderr_mode = Stdio::Pipe;
    Process process = TRY(Process::spawn(piped));
    UniqueFd& input = process.m_state->stdin_fd;
    // Non-blocking, so a child that answers as it reads never waits on us while we wait on it.
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    if (stdin_data.empty()) input.reset();

    ProcessOutput output;
    while (true) {
        std::optional<ProcessEvent> event = TRY(process.next_event_feeding(std::nullopt, &stdin_data));
        switch (event->kind) {
        case ProcessEvent::Kind::StdoutLine:
            output.standard_output += event->line;
            break;
        case ProcessEvent::Kind::StderrLine:
            output.standard_error += event->line;
            break;
        case ProcessEvent::Kind::Exited:
            output.status = event->status;
            return output;
        }
    }
}

}  // namespace halvo
