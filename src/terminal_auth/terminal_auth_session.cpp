/*
 * Takes a login from its wait for the window to its finished record. The session thread starts the
 * process, moves the session from the pending to the running slot, and launches two detached
 * threads: one pumps output into the record and out as events, the other waits for the exit and
 * finishes the session. They share the session by shared pointer and change its record under the
 * record's lock. The finished flag lets one finisher through, and the canceled flag decides how an
 * exit is reported. Snapshots are taken under the lock and emitted after it is released.
 */
#include "terminal_auth/terminal_auth_session.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "core/utf8.h"

namespace halvo {

namespace {

constexpr const char* k_session_no_longer_active = "The terminal auth session is no longer active.";

void write_stderr_line(std::string_view prefix, std::string_view text) {
    std::string line = std::string(prefix) + std::string(text) + "\n";
    // The line is built first and written in one call, so lines from several threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A thread we start turns anything thrown into a line on standard error rather than ending the
// process.
template <typename F>
void guarded_thread_body(std::string_view what, F&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        write_stderr_line(what, error.what());
    } catch (...) {
        write_stderr_line(what, "unknown error");
    }
}

// The reader and the child each have one owner and go to one thread each; `running` is shared by
// both threads and the running slot.
struct StartedProcess {
    std::shared_ptr<RunningTerminalAuth> running;
    std::unique_ptr<PseudoTerminalReader> reader;
    std::unique_ptr<PseudoTerminalChild> child;
};

// Spawns first and claims the slot afterwards, so neither the start mutex nor a slot lock is held
// while the process starts. The price is that the claim can fail with a process already running,
// which `started` then cleans up on return.
Result<StartedProcess> start_process(TerminalAuthState& state, const std::shared_ptr<PendingTerminalAuth>& pending) {
    auto session_id = pending->record.with([](const TerminalAuthSessionRecord& record) { return record.sessionId; });
    if (!session_id.ok()) return Error(k_terminal_auth_session_unavailable);
    const TerminalAuthLaunch& launch = pending->launch;
    PseudoTerminalCommand command{launch.command, launch.args, launch.cwd, launch.env};
    auto process = TRY(spawn_on_pseudo_terminal(command, k_terminal_auth_size));

    TerminalAuthSessionRecord record;
    record.sessionId = session_id.value();
    record.provider = launch.provider;
    record.commandLabel = terminal_auth_command_label(launch.command, launch.args);
    record.origin = launch.origin;
    record.pending = false;
    StartedProcess started;
    // The constructor is given `process` whole, so it has to run before the two moves below take
    // the reader and the child out.
    started.running = std::make_shared<RunningTerminalAuth>(launch, std::move(record), process);
    started.reader = std::move(process.reader);
    // Should a check below fail, this child's destructor ends its process group and reaps it.
    started.child = std::move(process.child);

    // Held across both slot changes, so that other holders of this mutex see the move from pending
    // to running as one step.
    std::lock_guard start(state.start_mutex);
    auto claimed = state.pending.with([&](std::shared_ptr<PendingTerminalAuth>& slot) -> Result<void> {
        // Compares pointers, not ids: if the slot was emptied or given to another session
        // meanwhile, this process must not be published as the running one.
        if (slot != pending) return Error(k_session_no_longer_active);
        slot.reset();
        return {};
    });
    if (!claimed.ok()) {
        if (claimed.error().message() == k_poisoned_lock_text) return Error(k_terminal_auth_state_unavailable);
        return claimed.error();
    }
    if (!state.running.replace(started.running).ok()) return Error(k_terminal_auth_state_unavailable);
    return started;
}

void watch_exit(std::weak_ptr<AppHandle> app, std::unique_ptr<PseudoTerminalChild> child,
                std::shared_ptr<RunningTerminalAuth> running) {
    auto waited = child->wait();
    // The flag is loaded only after the wait has returned, so a cancel or a completion that
    // changed it before killing the process is taken into account.
    auto outcome = terminal_auth_outcome(waited, running->canceled.load());
    // Locked only now, so that waiting for a long login does not keep the application alive. With
    // a null handle the record is still finished, without event or window call.
    auto handle = app.lock();
    (void)finish_running_terminal_auth(handle.get(), *running, outcome.status, outcome.exit_code);
}

}  // namespace

void emit_terminal_auth_snapshot(AppHandle& app, std::string_view event, const TerminalAuthSessionSnapshot& snapshot) {
    (void)emit_app_event(app, event, terminal_auth_session_json(snapshot));
}

void close_terminal_auth_window(AppHandle& app) {
    if (app.hooks().close_terminal_auth_window) app.hooks().close_terminal_auth_window();
}

TerminalAuthOutcome terminal_auth_outcome(const Result<ExitStatus>& waited, bool canceled) {
    std::optional<int32_t> code;
    if (waited.ok()) {
        const ExitStatus& status = waited.value();
        // Exit code 3 stays 3; no code and signal 15 gives 128 + 15 = 143; neither gives 128.
        code = status.code ? *status.code : 128 + status.signal.value_or(0);
    }
    // Comes before the other cases, so a canceled session is reported as canceled even if its
    // process exited with 0 or the wait failed, in which case the code is empty.
    if (canceled) return {TerminalAuthStatus::Canceled, code};
    if (!waited.ok()) return {TerminalAuthStatus::Failed, std::nullopt};
    // An empty code does not compare equal to 0, so death by a signal is not mistaken for success.
    if (waited.value().code == 0) return {TerminalAuthStatus::Complete, 0};
    return {TerminalAuthStatus::Failed, code};
}

std::optional<TerminalAuthSessionSnapshot> finish_pending_terminal_auth(AppHandle* app, TerminalAuthState& state,
                                                                        const std::shared_ptr<PendingTerminalAuth>& pending,
                                                                        TerminalAuthStatus status) {
    auto snapshot = pending->record.with([&](TerminalAuthSessionRecord& record) {
        record.status = status;
        record.pending = false;
        record.exitCode.reset();
        return snapshot_terminal_auth_session(record);
    });
    if (!snapshot.ok()) return std::nullopt;
    (void)state.pending.with([&](std::shared_ptr<PendingTerminalAuth>& slot) {
        // The slot may already hold a newer session, which must not be removed.
        if (slot == pending) slot.reset();
    });
    if (app) {
        emit_terminal_auth_snapshot(*app, "terminal_auth_finished", snapshot.value());
        close_terminal_auth_window(*app);
    }
    return snapshot.value();
}

std::optional<TerminalAuthSessionSnapshot> finish_running_terminal_auth(AppHandle* app, RunningTerminalAuth& running,
                                                                        TerminalAuthStatus status,
                                                                        std::optional<int32_t> exit_code) {
    // The exchange comes before any change to the record, so a late caller cannot overwrite the
    // result. If completion wins with code 0 and its kill then wakes the watcher, the watcher sees
    // true here and leaves the record alone.
    if (running.finished.exchange(true)) return std::nullopt;
    auto snapshot = running.record.with([&](TerminalAuthSessionRecord& record) {
        record.status = status;
        record.exitCode = exit_code;
        return snapshot_terminal_auth_session(record);
    });
    // The flag stays set in this case, so no later caller finishes the session either.
    if (!snapshot.ok()) return std::nullopt;
    if (app) {
        emit_terminal_auth_snapshot(*app, "terminal_auth_finished", snapshot.value());
        // After a failed login the window stays, so the user can read what went wrong and retry.
        if (status != TerminalAuthStatus::Failed) close_terminal_auth_window(*app);
    }
    return snapshot.value();
}

void pump_terminal_auth_output(const std::weak_ptr<AppHandle>& app, PseudoTerminalReader& reader,
                               const std::shared_ptr<RunningTerminalAuth>& running) {
    char buffer[k_terminal_read_size];
    for (;;) {
        auto got = reader.read(buffer, sizeof buffer);
        if (!got.ok() || got.value() == 0) return;
        std::string text = lossy_utf8(std::string_view(buffer, got.value()));
        (void)running->record.with([&](TerminalAuthSessionRecord& record) { append_terminal_output(record, text); });
        // If the record is broken, the text is still emitted, with an empty session id.
        auto session_id = running->record.with([](const TerminalAuthSessionRecord& record) { return record.sessionId; });
        // The handle is held for one chunk only, so the blocking read above does not keep the
        // application alive. The record was appended to first, so it already has the text when
        // listeners get the event.
        if (auto handle = app.lock()) {
            nlohmann::ordered_json payload;
            payload["sessionId"] = session_id.ok() ? session_id.value() : std::string();
            payload["text"] = std::move(text);
            (void)emit_app_event(*handle, "terminal_auth_output", payload);
        }
    }
}

void start_terminal_auth_session(const std::weak_ptr<AppHandle>& app, const std::shared_ptr<TerminalAuthState>& state,
                                 const std::shared_ptr<PendingTerminalAuth>& pending, bool window_was_open) {
    if (!window_was_open) {
        auto ready = state->wait_for_window_ready();
        if (!ready.ok()) {
            write_stderr_line("terminal auth window readiness failed: ", ready.error().message());
            auto handle = app.lock();
            (void)finish_pending_terminal_auth(handle.get(), *state, pending, TerminalAuthStatus::Failed);
            return;
        }
    }
    // Checked after the wait for the window, during which the user may have canceled; no process
    // has been started yet.
    if (pending->canceled.load()) {
        auto handle = app.lock();
        (void)finish_pending_terminal_auth(handle.get(), *state, pending, TerminalAuthStatus::Canceled);
        return;
    }
    auto started = start_process(*state, pending);
    if (!started.ok()) {
        // Appended below before the session is finished, so the record already contains the reason
        // when the final snapshot is taken.
        const std::string& text = started.error().message();
        write_stderr_line("terminal auth spawn failed: ", text);
        (void)pending->record.with([&](TerminalAuthSessionRecord& record) { append_terminal_output(record, text + "\n"); });
        auto handle = app.lock();
        (void)finish_pending_terminal_auth(handle.get(), *state, pending, TerminalAuthStatus::Failed);
        return;
    }
    auto& process = started.value();
    // Emitted before the two threads exist, so the started event precedes anything the reader or
    // the exit watcher sends.
    auto snapshot = process.running->record.with(
        [](const TerminalAuthSessionRecord& record) { return snapshot_terminal_auth_session(record); });
    if (snapshot.ok())
        if (auto handle = app.lock()) emit_terminal_auth_snapshot(*handle, "terminal_auth_started", snapshot.value());
    // The thread outlives this call, so it captures copies of the weak handle and the session
    // pointer, not the references passed in.
    std::thread([app, reader = std::move(process.reader), running = process.running]() mutable {
        guarded_thread_body("terminal auth output reader failed: ",
                            [&] { pump_terminal_auth_output(app, *reader, running); });
    }).detach();
    // `mutable` lets the child be moved on into watch_exit, which owns it until the exit has been
    // handled.
    std::thread([app, child = std::move(process.child), running = process.running]() mutable {
        guarded_thread_body("terminal auth exit watcher failed: ",
                            [&] { watch_exit(app, std::move(child), running); });
    }).detach();
}

}  // namespace halvo
