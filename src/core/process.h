// Child processes started from an argument vector (never through a shell), with their output
// read line by line.
//
// A line is the bytes up to and including its line end, which is kept: a line feed, a carriage
// return followed by a line feed, or a carriage return followed by anything else (progress bars
// redraw with a bare carriage return). A carriage return that is the last byte read so far ends
// its line at once rather than waiting for more output; should a line feed arrive next, it comes
// as a line of its own. Output that ends without a line end still comes as a last line. So the
// lines of one stream, joined, are exactly the bytes the child wrote.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

// Where one of the child's standard streams goes.
enum class Stdio {
    Inherit,  // this process's own stream
    Null,     // /dev/null
    Pipe,     // a pipe owned by the Process object
};

// Secrets that live in this process's environment for its own use (the secrets-file passphrase,
// the bot token) and must never reach a program it starts: removed from every child's environment,
// the inherited one and an explicit `env` alike. Only `env_overrides` can hand one on, by name.
inline constexpr std::string_view k_child_scrubbed_variables[] = {
    "HALVO_SECRETS_PASSPHRASE", "HALVO_TELEGRAM_BOT_TOKEN", "TELEGRAM_BOT_TOKEN"};

struct ProcessSpec {
    // Run as given when it contains a '/'; otherwise looked up in the PATH of the child's
    // environment (this process's PATH when the child's environment has none). argv[0] is
    // `program` as given.
    std::filesystem::path program;
    std::vector<std::string> args;  // argv[1...], passed verbatim
    // When set, the child's whole environment; otherwise this process's environment. Either way
    // without k_child_scrubbed_variables.
    std::optional<std::map<std::string, std::string>> env;
    std::vector<std::string> env_remove;                 // applied to the above
    std::map<std::string, std::string> env_overrides;    // applied last, so they win over removal
    std::optional<std::filesystem::path> cwd;            // unset: this process's working folder
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;

    // Limits and lifetime ties, set in the child before it runs the program (any of them makes
    // the child start through fork and exec rather than posix_spawn).
    std::optional<uint64_t> memory_limit_bytes;  // address space (RLIMIT_AS)
    // CPU time (RLIMIT_CPU): SIGXCPU at the limit, SIGKILL one second later.
    std::optional<uint32_t> cpu_limit_seconds;
    bool new_process_group = false;          // the child leads a process group of its own
    std::optional<int> parent_death_signal;  // sent to the child when the thread that spawned it ends

    // When set, a child that writes a longer line (on either piped stream) makes next_event fail
    // with "reading output of {program}: a line longer than the {limit} limit", and what was held
    // of that line is let go. No more than the limit and one read (64 KiB) of a line is ever held.
    std::optional<size_t> max_line_bytes;
};

// How a child ended: `code` when it exited, `signal` when a signal ended it (exactly one is set).
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

struct ProcessEvent {
    enum class Kind { StdoutLine, StderrLine, Exited };
    Kind kind = Kind::Exited;
    std::string line;   // StdoutLine, StderrLine: the line with its line end
    ExitStatus status;  // Exited
};

struct ProcessOutput {
    std::string standard_output;
    std::string standard_error;
    ExitStatus status;
};

// `line` without its trailing "\n", "\r\n" or "\r".
std::string_view without_line_end(std::string_view line);

using LineHandler = std::function<void(std::string_view line)>;

// A started child process. Owns its pid (the child is reaped by this object and by nothing else)
// and the parent ends of its pipes. Destroying a Process whose child has not been reaped yet kills
// the child with SIGKILL (its whole process group when it has one) and reaps it, so no zombie and
// no descriptor outlives the object.
//
// Threads: the reading side (next_event, pump, wait, try_wait) is used by one thread at a time;
// the writing side (write_stdin, close_stdin) by one thread at a time, which may be another one;
// kill() and pid() may be called from any thread, also while the other sides are in use.
// Moving, assigning or destroying the object needs every other user done. A moved-from Process
// may only be destroyed or assigned to.
//
// Nothing else in this process may reap the child (waitpid(-1, ...), or SIGCHLD set to SIG_IGN).
class Process {
public:
    // Starts the child. Every descriptor of this process other than the three standard streams
    // is closed in the child, whatever its close-on-exec flag. The child starts with an empty
    // signal mask and SIGPIPE at its default action.
    // Errors, all "spawning {program}: ..." followed by:
    //   - the system's text for the failure, e.g. "No such file or directory" for a program
    //     that is not found, "Permission denied" for a file that is not executable;
    //   - "working folder {cwd}: {system text}" when `cwd` is not a usable folder;
    //   - "argument contains a NUL byte" / "environment entry {name} is invalid" for texts the
    //     system could not pass on unchanged.
    static Result<Process> spawn(const ProcessSpec& spec);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    pid_t pid() const;

    // Writes all of `data` to the child's standard input, blocking while the pipe is full.
    // Errors: "writing to {program}: standard input is not open" when stdin is not a pipe or was
    // closed; "writing to {program}: {system text}", e.g. "Broken pipe" once the child has
    // closed its end (this never raises SIGPIPE in this process).
    Unit write_stdin(std::string_view data);
    // Closes the child's standard input, so it reads end of file. Harmless when not open.
    void close_stdin();

    // The next event, in the order the output arrives: lines of the piped streams, then one
    // Exited once the child has ended and the output it wrote before ending has been delivered
    // (output written later by its own children through an inherited pipe is not waited for).
    // Calls after Exited return Exited again. Waits at most `timeout` when given and returns
    // nullopt when it passes first; an event already waiting is returned even with a zero
    // timeout. Errors: "reading output of {program}: {system text}", the line limit's error
    // (ProcessSpec::max_line_bytes), "waiting for {program}: {system text}".
    Result<std::optional<ProcessEvent>> next_event(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Delivers every line as next_event does until the child has ended, then returns how it
    // ended. A null handler drops that stream's lines. Errors as next_event.
    Result<ExitStatus> pump(const LineHandler& on_stdout, const LineHandler& on_stderr);

    // Waits for the child to end, reading and dropping piped output not read yet (so a child
    // blocked on a full pipe cannot hang the wait). Errors as next_event.
    Result<ExitStatus> wait();

    // How the child ended, or nullopt while it runs; never blocks. Output not read yet stays
    // readable through next_event. Errors: "waiting for {program}: {system text}".
    Result<std::optional<ExitStatus>> try_wait();

    // Sends `signal` to the child. Success also when the child has already ended (the signal
    // cannot reach another process that reused the pid). Errors: "signalling {program}: {text}".
    Unit kill(int signal = SIGTERM);

    // Sends `signal` to the child's whole process group when it was spawned with
    // `new_process_group` (so its own children get it too), else as kill(). Success also when the
    // group has already gone. Errors: "signalling {program}: {text}".
    Unit kill_group(int signal = SIGKILL);

private:
    struct State;
    explicit Process(std::unique_ptr<State> state);
    // The reading side's step, also feeding `stdin_rest` to standard input when non-null.
    Result<std::optional<ProcessEvent>> next_event_feeding(
        std::optional<std::chrono::milliseconds> timeout, std::string_view* stdin_rest);
    friend Result<ProcessOutput> run_process(const ProcessSpec&, std::string_view);

    std::unique_ptr<State> m_state;
};

// Runs `spec` to its end with its standard output and error captured in full and `stdin_data`
// fed to its standard input, which is then closed (so the child reads end of file even for
// empty data). The spec's stream modes are ignored: all three are pipes. Errors as spawn, then
// as next_event and write_stdin; a child that closes its input early is not an error.
Result<ProcessOutput> run_process(const ProcessSpec& spec, std::string_view stdin_data = {});

}  // namespace halvo
