// What the Terminal Login page does with a session: read it, type, resize, cancel, finish, start
// it again, and learn what to verify afterwards. Each takes the session id the page knows; a
// session of another id is "The terminal auth session is no longer active.".
//
// Threads: any thread (the command threads), beside the session's own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "state/app_handle.h"
#include "terminal_auth/terminal_auth_state.h"

namespace halvo {

// The running slot's session whatever its status, else the pending one, else none.
Result<std::optional<TerminalAuthSessionSnapshot>> get_active_terminal_auth_session(TerminalAuthState& state);

// Writes `input` (its UTF-8 bytes) to the running session's terminal. Errors: "Terminal auth is
// still preparing." (no process started yet), the wrong-id text, "terminal auth writer
// unavailable", the write's error.
Result<void> terminal_auth_input(TerminalAuthState& state, const std::string& session_id, const std::string& input);

// Resizes the running session's terminal (no pixel size). Errors: as input, with "terminal auth
// terminal unavailable" and the resize's error.
Result<void> terminal_auth_resize(TerminalAuthState& state, const std::string& session_id, uint16_t cols, uint16_t rows);

// A pending session is marked canceled (its thread finishes it); a running one is marked and its
// process group killed (its exit watcher finishes it). Errors: "No terminal auth session is
// active.", the wrong-id text, "terminal auth killer unavailable", the kill's error.
Result<void> cancel_terminal_auth(TerminalAuthState& state, const std::string& session_id);

// Ends a running session as complete with exit code 0, killing its process group, and answers its
// snapshot; a finished session's snapshot unchanged. Errors: "Terminal auth is still preparing.",
// the wrong-id text, "The terminal auth session already completed." (its exit won the race).
Result<TerminalAuthSessionSnapshot> complete_terminal_auth(AppHandle* app, TerminalAuthState& state,
                                                           const std::string& session_id);

// The launch of the running slot's finished session, to start again. Errors: "No terminal auth
// session is available to retry.", "Terminal auth is already running.".
Result<TerminalAuthLaunch> terminal_auth_retry_launch(TerminalAuthState& state);

// The origin and target of the running session, for verification. Errors: "No terminal auth
// session is active.", the wrong-id text.
struct TerminalAuthVerification {
    std::optional<std::string> origin;
    TerminalAuthTarget target;
};
Result<TerminalAuthVerification> terminal_auth_verification(TerminalAuthState& state, const std::string& session_id);

}  // namespace halvo
