/*
 * Carries out the login page's requests on the two shared slots of the state, pending and running.
 * Requests that need a live process look into the running slot, compare the caller's session id
 * with the record's, and only then use the writer, terminal or killer, each behind a lock of its
 * own. Locks therefore nest from the slot inwards. Completion differs: it copies the session's
 * pointer out and works without holding the slot. Locks that turn out broken are reported with a
 * text naming the part concerned.
 */
#include "terminal_auth/terminal_auth_control.h"

#include "terminal_auth/terminal_auth_session.h"

namespace halvo {

namespace {

// Stands for an empty running slot: a session is put there only after its process has been
// started.
constexpr const char* k_still_preparing = "Terminal auth is still preparing.";
constexpr const char* k_no_longer_active = "The terminal auth session is no longer active.";
constexpr const char* k_none_active = "No terminal auth session is active.";

// A broken (poisoned) lock gives its own text; any other error passes as it is.
template <typename T>
Result<T> broken_as(Result<T> result, const char* text) {
    // The match is on the message text, so nested calls keep the innermost name: a broken writer
    // lock becomes "terminal auth writer unavailable" inside, no longer equals the poisoned text,
    // and passes the outer call for the slot unchanged.
    if (!result.ok() && result.error().message() == k_poisoned_lock_text) return Error(text);
    return result;
}

Result<void> check_same_session(Guarded<TerminalAuthSessionRecord>& record, const std::string& session_id) {
    auto same = broken_as(record.with([&](const TerminalAuthSessionRecord& held) { return held.sessionId == session_id; }),
                          k_terminal_auth_session_unavailable);
    if (!same.ok()) return same.error();
    if (!same.value()) return Error(k_no_longer_active);
    return {};
}

// `work` runs with the running slot locked, so the session cannot be swapped for another between
// the id check and the work. The status is not looked at: a finished session stays in the slot,
// and the answer is then whatever the device returns.
template <typename F>
Result<void> with_running_session(TerminalAuthState& state, const std::string& session_id, F&& work) {
    return broken_as(state.running.with([&](std::shared_ptr<RunningTerminalAuth>& slot) -> Result<void> {
        if (!slot) return Error(k_still_preparing);
        TRY(check_same_session(slot->record, session_id));
        return work(*slot);
    }),
                     k_terminal_auth_state_unavailable);
}

}  // namespace

Result<std::optional<TerminalAuthSessionSnapshot>> get_active_terminal_auth_session(TerminalAuthState& state) {
    using Found = std::optional<TerminalAuthSessionSnapshot>;
    auto snapshot_of = [](auto& session) -> Result<Found> {
        return broken_as(session.record.with([](const TerminalAuthSessionRecord& record) {
            return Found(snapshot_terminal_auth_session(record));
        }),
                         k_terminal_auth_session_unavailable);
    };
    auto running = broken_as(state.running.with([&](std::shared_ptr<RunningTerminalAuth>& slot) -> Result<Found> {
        if (!slot) return Found();
        return snapshot_of(*slot);
    }),
                             k_terminal_auth_state_unavailable);
    // Returns an error or a found session; only an empty optional, meaning an empty running slot,
    // goes on to the pending one. The first lock is released by then.
    if (!running.ok() || running.value()) return running;
    return broken_as(state.pending.with([&](std::shared_ptr<PendingTerminalAuth>& slot) -> Result<Found> {
        if (!slot) return Found();
        return snapshot_of(*slot);
    }),
                     k_terminal_auth_state_unavailable);
}

Result<void> terminal_auth_input(TerminalAuthState& state, const std::string& session_id, const std::string& input) {
    return with_running_session(state, session_id, [&](RunningTerminalAuth& running) {
        return broken_as(running.writer.with([&](std::unique_ptr<PseudoTerminalWriter>& writer) -> Result<void> {
            // A failed write returns here and skips the flush; success means that both went
            // through.
            TRY(writer->write_all(input));
            return writer->flush();
        }),
                         "terminal auth writer unavailable");
    });
}

Result<void> terminal_auth_resize(TerminalAuthState& state, const std::string& session_id, uint16_t cols, uint16_t rows) {
    return with_running_session(state, session_id, [&](RunningTerminalAuth& running) {
        return broken_as(running.terminal.with([&](std::unique_ptr<PseudoTerminalMaster>& terminal) {
            // The size takes rows first, the reverse of this function's parameters: cols 100 and
            // rows 24 become {24, 100}.
            return terminal->resize(PseudoTerminalSize{rows, cols});
        }),
                         "terminal auth terminal unavailable");
    });
}

Result<void> cancel_terminal_auth(TerminalAuthState& state, const std::string& session_id) {
    auto pending = broken_as(state.pending.with([&](std::shared_ptr<PendingTerminalAuth>& slot) -> Result<bool> {
        if (!slot) return false;
        auto same = slot->record.with([&](const TerminalAuthSessionRecord& held) { return held.sessionId == session_id; });
        // Another id or a broken record is no error at this point. It only means the pending
        // session is not the one to cancel, and the running slot is tried next.
        if (!same.ok() || !same.value()) return false;
        slot->canceled.store(true);
        return true;
    }),
                             k_terminal_auth_state_unavailable);
    if (!pending.ok()) return pending.error();
    if (pending.value()) return {};
    return broken_as(state.running.with([&](std::shared_ptr<RunningTerminalAuth>& slot) -> Result<void> {
        if (!slot) return Error(k_none_active);
        TRY(check_same_session(slot->record, session_id));
        // Set before the kill because the exit watcher reads the flag once its wait returns.
        // Killed first, the process could be gone and reported as failed before the flag was up.
        slot->canceled.store(true);
        return broken_as(slot->killer.with([](std::unique_ptr<PseudoTerminalKiller>& killer) { return killer->kill(); }),
                         "terminal auth killer unavailable");
    }),
                     k_terminal_auth_state_unavailable);
}

Result<TerminalAuthSessionSnapshot> complete_terminal_auth(AppHandle* app, TerminalAuthState& state,
                                                           const std::string& session_id) {
    // The copied pointer keeps the session alive even if the slot gets another one, and leaves the
    // slot unlocked while finishing emits its event and closes the window.
    auto held = broken_as(state.running.copy(), k_terminal_auth_state_unavailable);
    if (!held.ok()) return held.error();
    std::shared_ptr<RunningTerminalAuth> running = held.value();
    if (!running) return Error(k_still_preparing);
    // Three outcomes: an error for a wrong id, a snapshot when the session has already finished,
    // and an empty optional when it is still running and has to be ended below.
    auto current = broken_as(running->record.with([&](const TerminalAuthSessionRecord& record) -> Result<std::optional<TerminalAuthSessionSnapshot>> {
        if (record.sessionId != session_id) return Error(k_no_longer_active);
        if (record.status != TerminalAuthStatus::Running) return std::optional(snapshot_terminal_auth_session(record));
        return std::optional<TerminalAuthSessionSnapshot>();
    }),
                             k_terminal_auth_session_unavailable);
    if (!current.ok()) return current.error();
    if (current.value()) return *current.value();
    // The finished flag decides between this and the exit watcher; a cleared canceled flag makes
    // a watcher that wins report how the process ended rather than a cancel. The flag is taken
    // before the kill: killed first, the watcher could see the exit and finish the session ahead
    // of the completion it was asked for.
    running->canceled.store(false);
    auto finished = finish_running_terminal_auth(app, *running, TerminalAuthStatus::Complete, 0);
    (void)running->killer.with([](std::unique_ptr<PseudoTerminalKiller>& killer) { (void)killer->kill(); });
    // Empty although the status above still read Running: the exit watcher took the finished flag
    // in between, or the record's lock is broken.
    if (!finished) return Error("The terminal auth session already completed.");
    return *finished;
}

Result<TerminalAuthLaunch> terminal_auth_retry_launch(TerminalAuthState& state) {
    return broken_as(state.running.with([](std::shared_ptr<RunningTerminalAuth>& slot) -> Result<TerminalAuthLaunch> {
        if (!slot) return Error("No terminal auth session is available to retry.");
        auto status = broken_as(slot->record.with([](const TerminalAuthSessionRecord& record) { return record.status; }),
                                k_terminal_auth_session_unavailable);
        if (!status.ok()) return status.error();
        if (status.value() == TerminalAuthStatus::Running) return Error("Terminal auth is already running.");
        // Answers a copy of the launch; the finished session itself stays in the slot.
        return slot->launch;
    }),
                     k_terminal_auth_state_unavailable);
}

Result<TerminalAuthVerification> terminal_auth_verification(TerminalAuthState& state, const std::string& session_id) {
    return broken_as(state.running.with([&](std::shared_ptr<RunningTerminalAuth>& slot) -> Result<TerminalAuthVerification> {
        if (!slot) return Error(k_none_active);
        // An empty origin is a valid answer, not an error. The status is not checked either, so a
        // session that has already finished can still be verified.
        auto origin = broken_as(slot->record.with([&](const TerminalAuthSessionRecord& record) -> Result<std::optional<std::string>> {
            if (record.sessionId != session_id) return Error(k_no_longer_active);
            return record.origin;
        }),
                                k_terminal_auth_session_unavailable);
        if (!origin.ok()) return origin.error();
        return TerminalAuthVerification{origin.value(), slot->launch.target};
    }),
                     k_terminal_auth_state_unavailable);
}

}  // namespace halvo
