// The terminal login's records: what a session runs (TerminalAuthLaunch), the mutable session
// record and its snapshot, the pending and running sessions, and TerminalAuthState, the managed
// state that holds the one session (registered right after AppState).
//
// Every lock here is a Guarded; a poisoned one (a holder failed inside) is "broken" and gives the
// texts below. Lock order: a slot lock, then a record lock, then the writer, terminal or killer
// lock. The session threads never take a slot lock while they hold a record lock.
//
// Threads: any thread, through the locks; the flags are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/halvo_config.h"
#include "core/pseudo_terminal.h"
#include "core/result.h"
#include "state/guarded.h"

namespace halvo {

inline constexpr const char* k_terminal_auth_state_unavailable = "terminal auth state unavailable";
inline constexpr const char* k_terminal_auth_session_unavailable = "terminal auth session unavailable";
inline constexpr const char* k_terminal_auth_window_state_unavailable = "terminal auth window state unavailable";
inline constexpr const char* k_terminal_auth_window_label = "terminal-auth";

// Re-check a provider of the saved configuration, by kind.
struct ConfiguredAuthTarget {
    std::string kind;
};
// Re-check a configuration the page has not saved yet, with the notes folder it goes with.
struct PreviewAuthTarget {
    ProviderConfig config;
    std::string notes_dir;
};
using TerminalAuthTarget = std::variant<ConfiguredAuthTarget, PreviewAuthTarget>;

struct TerminalAuthLaunch {
    std::string provider;  // label reported as the session's provider
    std::string command;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::optional<std::string> origin;
    TerminalAuthTarget target;
    std::map<std::string, std::string> env;  // set over the application's environment
};

enum class TerminalAuthStatus : uint8_t { Running = 0, Complete = 1, Failed = 2, Canceled = 3 };

// "running", "complete", "failed", "canceled".
const char* terminal_auth_status_name(TerminalAuthStatus status);

inline constexpr size_t k_terminal_output_limit = 262144;  // bytes kept of a session's output
inline constexpr size_t k_terminal_tail_limit = 24;        // fragments kept in outputTail

struct TerminalAuthSessionRecord {
    std::string sessionId;
    std::string provider;
    std::string commandLabel;
    std::string output;
    std::deque<std::string> outputTail;
    std::optional<std::string> origin;
    std::optional<int32_t> exitCode;
    bool pending = true;
    TerminalAuthStatus status = TerminalAuthStatus::Running;
};

struct TerminalAuthSessionSnapshot {
    std::string sessionId;
    std::string provider;
    std::optional<std::string> origin;
    TerminalAuthStatus status = TerminalAuthStatus::Running;
    bool pending = true;
    std::optional<int32_t> exitCode;
    std::string commandLabel;
    std::string output;
    std::vector<std::string> outputTail;
};

// A copy of every field (the caller holds the record's lock).
TerminalAuthSessionSnapshot snapshot_terminal_auth_session(const TerminalAuthSessionRecord& record);
// {sessionId, provider, origin, status, pending, exitCode, commandLabel, output, outputTail}.
nlohmann::ordered_json terminal_auth_session_json(const TerminalAuthSessionSnapshot& snapshot);

// The command followed by its arguments, joined with single blanks (no quoting).
std::string terminal_auth_command_label(const std::string& command, const std::vector<std::string>& args);

// Adds terminal output to a record (its lock held): output keeps its last k_terminal_output_limit
// bytes, cut forward to a character boundary; each non-empty line-feed-separated piece of `text`
// is pushed on outputTail, which keeps its last k_terminal_tail_limit entries.
void append_terminal_output(TerminalAuthSessionRecord& record, std::string_view text);

// A session requested but whose process has not started.
struct PendingTerminalAuth {
    PendingTerminalAuth(TerminalAuthLaunch launch, TerminalAuthSessionRecord record)
        : launch(std::move(launch)), record(std::move(record)) {}
    const TerminalAuthLaunch launch;
    Guarded<TerminalAuthSessionRecord> record;
    std::atomic<bool> canceled{false};
};

// A session whose process was started. It stays in the running slot after it finishes.
struct RunningTerminalAuth {
    RunningTerminalAuth(TerminalAuthLaunch launch, TerminalAuthSessionRecord record, PseudoTerminalProcess& process)
        : launch(std::move(launch)),
          record(std::move(record)),
          writer(std::move(process.writer)),
          terminal(std::move(process.master)),
          killer(std::move(process.killer)) {}
    const TerminalAuthLaunch launch;
    Guarded<TerminalAuthSessionRecord> record;
    Guarded<std::unique_ptr<PseudoTerminalWriter>> writer;
    Guarded<std::unique_ptr<PseudoTerminalMaster>> terminal;  // the controlling side, for resizing
    Guarded<std::unique_ptr<PseudoTerminalKiller>> killer;
    std::atomic<bool> canceled{false};
    // Set by the first finisher (exit watcher or completion); only that one reports.
    std::atomic<bool> finished{false};
};

class TerminalAuthState {
public:
    static constexpr std::chrono::milliseconds k_default_readiness_wait{5000};

    // `readiness_wait`: how long a session waits for the Terminal Login page to report that it
    // is loaded (tests shorten it).
    explicit TerminalAuthState(std::chrono::milliseconds readiness_wait = k_default_readiness_wait)
        : m_readiness_wait(readiness_wait) {}
    TerminalAuthState(const TerminalAuthState&) = delete;
    TerminalAuthState& operator=(const TerminalAuthState&) = delete;
    // Ends the process group of a session still running, so a login never outlives the
    // application.
    ~TerminalAuthState();

    Guarded<std::shared_ptr<RunningTerminalAuth>> running;
    Guarded<std::shared_ptr<PendingTerminalAuth>> pending;
    // Taken before a slot lock, never inside one: makes a start's check and registration one step
    // with the session thread's move from the pending to the running slot.
    std::mutex start_mutex;

    // Sets the window-ready flag and wakes every waiter.
    void set_window_ready();
    // Clears it (a new Terminal Login window is about to load).
    void reset_window_ready();
    // Waits up to the readiness wait for the flag. Error: "Terminal Login window did not finish
    // loading." when it stays false.
    Result<void> wait_for_window_ready();

    std::chrono::milliseconds readiness_wait() const { return m_readiness_wait; }

private:
    const std::chrono::milliseconds m_readiness_wait;
    std::mutex m_window_mutex;
    std::condition_variable m_window_ready_signal;
    bool m_window_ready = false;  // guarded by m_window_mutex
};

// Signals the process group of the running session, if its process still runs (quitting).
void end_terminal_auth_process(TerminalAuthState& state);

}  // namespace halvo
