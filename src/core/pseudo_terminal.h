// A program run on a pseudo-terminal of its own: the child leads a new session (and so a process
// group of its own) with the terminal's child side as its controlling terminal and standard
// streams; this process keeps the controlling (master) side.
//
// spawn_on_pseudo_terminal hands back the pieces separately so that each can sit behind its own
// lock and be used by its own thread: the master (resizing), a reader and a writer (each its own
// duplicate of the master descriptor), the child (waiting) and a killer (signals the child's
// process group). The child side is never kept open here, so a read reports end of data (EIO on
// Linux) once every process that holds the terminal has gone.
//
// Threads: each piece is used by one thread at a time; different pieces may be used at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

struct PseudoTerminalSize {
    uint16_t rows = 24;
    uint16_t cols = 80;
};

struct PseudoTerminalCommand {
    // Run as given when it contains a '/'; otherwise looked up in the PATH of the child's
    // environment. argv[0] is `program` as given.
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    // Set over this process's environment, from which k_child_scrubbed_variables are removed
    // first (an entry here may set one of them again).
    std::map<std::string, std::string> env;
};

class PseudoTerminalMaster {
public:
    explicit PseudoTerminalMaster(UniqueFd fd) : m_fd(std::move(fd)) {}
    // Errors: "resizing terminal: {system text}".
    Result<void> resize(PseudoTerminalSize size);
    int fd() const { return m_fd.get(); }

private:
    UniqueFd m_fd;
};

class PseudoTerminalReader {
public:
    explicit PseudoTerminalReader(UniqueFd fd) : m_fd(std::move(fd)) {}
    // Up to `capacity` bytes as they arrive (at least one); 0 at end of data. EINTR is retried;
    // EIO (the child side is gone) counts as end of data. Errors: the system's text.
    Result<size_t> read(char* buffer, size_t capacity);

private:
    UniqueFd m_fd;
};

class PseudoTerminalWriter {
public:
    explicit PseudoTerminalWriter(UniqueFd fd) : m_fd(std::move(fd)) {}
    // Writes every byte (short writes continue). Errors: "writing to terminal: {system text}".
    Result<void> write_all(std::string_view bytes);
    // Writes are not buffered here: nothing to do, kept for the callers' shape.
    Result<void> flush() { return {}; }

private:
    UniqueFd m_fd;
};

// Shared by the child and its killer: the process group stays ours to signal until the child is
// reaped, so a kill never reaches a group id the system gave to someone else.
struct PseudoTerminalChildRecord;

class PseudoTerminalKiller {
public:
    explicit PseudoTerminalKiller(std::shared_ptr<PseudoTerminalChildRecord> record) : m_record(std::move(record)) {}
    // SIGKILL to the child's process group (the child and whatever it started on the terminal).
    // A child already reaped: nothing to do. Errors: "killing terminal process: {system text}".
    Result<void> kill();
    pid_t pid() const;

private:
    std::shared_ptr<PseudoTerminalChildRecord> m_record;
};

class PseudoTerminalChild {
public:
    explicit PseudoTerminalChild(std::shared_ptr<PseudoTerminalChildRecord> record) : m_record(std::move(record)) {}
    PseudoTerminalChild(PseudoTerminalChild&&) = default;
    PseudoTerminalChild& operator=(PseudoTerminalChild&&) = default;
    // Reaps a child nobody waited for (SIGKILL to its group first), so no zombie is left.
    ~PseudoTerminalChild();

    // Blocks until the child ends and reaps it. Errors: "waiting for terminal process: {text}".
    Result<ExitStatus> wait();
    pid_t pid() const;

private:
    std::shared_ptr<PseudoTerminalChildRecord> m_record;
};

struct PseudoTerminalProcess {
    std::unique_ptr<PseudoTerminalMaster> master;
    std::unique_ptr<PseudoTerminalReader> reader;
    std::unique_ptr<PseudoTerminalWriter> writer;
    std::unique_ptr<PseudoTerminalChild> child;
    std::unique_ptr<PseudoTerminalKiller> killer;
};

// Opens a terminal of `size` and starts `command` on it. The child starts with an empty signal
// mask, default signal actions, and no descriptor of this process beyond the terminal.
// Errors, all "spawning {program}: " followed by: "opening terminal: {text}"; the system's text
// for a program that cannot be run ("No such file or directory", "Permission denied", ...);
// "working folder {cwd}: {text}"; "argument contains a NUL byte"; "environment entry {name} is
// invalid".
Result<PseudoTerminalProcess> spawn_on_pseudo_terminal(const PseudoTerminalCommand& command, PseudoTerminalSize size);

// Where `program` resolves to, as spawn_on_pseudo_terminal would run it in `cwd`, in the PATH of
// `env` set over this process's environment; none when that is no executable regular file.
std::optional<std::filesystem::path> resolve_terminal_program(const std::filesystem::path& program,
                                                               const std::map<std::string, std::string>& env,
                                                               const std::filesystem::path& cwd);

}  // namespace halvo
