// The terminal login's engine: the session thread that waits for the Terminal Login window and
// starts the login on a pseudo-terminal, the output reader, the exit watcher, the finishers and
// the events `terminal_auth_started`, `terminal_auth_output` and `terminal_auth_finished`.
//
// Threads reach the application through a weak handle: once the handle is gone (the application
// is ending) events and window calls are skipped. Window work goes through the handle's hooks
// (app_handle.h), which hand it to the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "state/app_handle.h"
#include "terminal_auth/terminal_auth_state.h"

namespace halvo {

// Reads are this big; every chunk is appended and emitted at once.
inline constexpr size_t k_terminal_read_size = 4096;
inline constexpr PseudoTerminalSize k_terminal_auth_size{24, 100};

// Emits the snapshot as the event's payload; emission errors are ignored.
void emit_terminal_auth_snapshot(AppHandle& app, std::string_view event, const TerminalAuthSessionSnapshot& snapshot);

// Closes the window "terminal-auth" when it exists.
void close_terminal_auth_window(AppHandle& app);

// Body of the session thread: unless the window was already open, waits for it to report
// readiness; then, unless canceled meanwhile, starts the launch's process on a terminal of 24 x
// 100, moves the session from the pending to the running slot, emits `terminal_auth_started` and
// starts the output reader and the exit watcher (detached threads). A failure finishes the pending
// session as failed (a start error is also appended to its output and written to standard error).
void start_terminal_auth_session(const std::weak_ptr<AppHandle>& app, const std::shared_ptr<TerminalAuthState>& state,
                                 const std::shared_ptr<PendingTerminalAuth>& pending, bool window_was_open);

// Body of the output reader: reads until end of data or a read error; each chunk is decoded on
// its own (invalid bytes become U+FFFD), appended to the record and emitted as
// `terminal_auth_output` {sessionId, text}.
void pump_terminal_auth_output(const std::weak_ptr<AppHandle>& app, PseudoTerminalReader& reader,
                               const std::shared_ptr<RunningTerminalAuth>& running);

// Status and exit code the exit watcher reports for a wait's outcome.
struct TerminalAuthOutcome {
    TerminalAuthStatus status;
    std::optional<int32_t> exit_code;
};
// Canceled: canceled (with the code when the wait succeeded); wait failed: failed; exit 0 without
// a signal: complete; else failed with the code (a signal N is reported as 128 + N).
TerminalAuthOutcome terminal_auth_outcome(const Result<ExitStatus>& waited, bool canceled);

// Finishes a session that never started: status (failed or canceled), pending false, exitCode
// cleared; empties the pending slot when it still holds this session; emits
// `terminal_auth_finished` and closes the window. Nothing (and no event) when the record is broken.
std::optional<TerminalAuthSessionSnapshot> finish_pending_terminal_auth(AppHandle* app, TerminalAuthState& state,
                                                                        const std::shared_ptr<PendingTerminalAuth>& pending,
                                                                        TerminalAuthStatus status);

// Finishes a running session once: the first caller sets status and exit code, emits
// `terminal_auth_finished` and closes the window unless the login failed; later callers (and a
// broken record) get nothing.
std::optional<TerminalAuthSessionSnapshot> finish_running_terminal_auth(AppHandle* app, RunningTerminalAuth& running,
                                                                        TerminalAuthStatus status,
                                                                        std::optional<int32_t> exit_code);

}  // namespace halvo
