/*
 * Keeps a session's output within bounds, turns its record into snapshots and JSON, and holds the
 * window-ready flag and the shutdown path. A snapshot is a full copy, so the JSON can be built
 * from it without the record's lock. A waiter for the Terminal Login page blocks until the flag is
 * raised or the readiness wait runs out. Destroying the state ends a login that still runs.
 */
#include "terminal_auth/terminal_auth_state.h"

#include "core/json_reader.h"

namespace halvo {

const char* terminal_auth_status_name(TerminalAuthStatus status) {
    switch (status) {
    case TerminalAuthStatus::Running: return "running";
    case TerminalAuthStatus::Complete: return "complete";
    case TerminalAuthStatus::Failed: return "failed";
    case TerminalAuthStatus::Canceled: return "canceled";
    }
    return "failed";
}

TerminalAuthSessionSnapshot snapshot_terminal_auth_session(const TerminalAuthSessionRecord& record) {
    return TerminalAuthSessionSnapshot{record.sessionId,
                                       record.provider,
                                       record.origin,
                                       record.status,
                                       record.pending,
                                       record.exitCode,
                                       record.commandLabel,
                                       record.output,
                                       std::vector<std::string>(record.outputTail.begin(), record.outputTail.end())};
}

nlohmann::ordered_json terminal_auth_session_json(const TerminalAuthSessionSnapshot& snapshot) {
    nlohmann::ordered_json out;
    out["sessionId"] = snapshot.sessionId;
    out["provider"] = snapshot.provider;
    out["origin"] = value_or_null(snapshot.origin);
    out["status"] = terminal_auth_status_name(snapshot.status);
    out["pending"] = snapshot.pending;
    out["exitCode"] = value_or_null(snapshot.exitCode);
    out["commandLabel"] = snapshot.commandLabel;
    out["output"] = snapshot.output;
    out["outputTail"] = snapshot.outputTail;
    return out;
}

std::string terminal_auth_command_label(const std::string& command, const std::vector<std::string>& args) {
    std::string label = command;
    for (const auto& arg : args) label += " " + arg;
    return label;
}

void append_terminal_output(TerminalAuthSessionRecord& record, std::string_view text) {
    if (text.empty()) return;
    record.output.append(text);
    if (record.output.size() > k_terminal_output_limit) {
        // With 262150 bytes held, cut is 6; if bytes 6 and 7 are continuation bytes (10xxxxxx), it
        // moves to 8 and 262142 bytes stay.
        size_t cut = record.output.size() - k_terminal_output_limit;
        // Never start the kept text inside a character.
        while (cut < record.output.size() && (static_cast<unsigned char>(record.output[cut]) & 0xC0) == 0x80) ++cut;
        record.output.erase(0, cut);
    }
    size_t start = 0;
    // Each call is split on its own: "a", two line feeds and "b" give two entries, and a line
    // arriving in two calls also gives two.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) record.outputTail.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    while (record.outputTail.size() > k_terminal_tail_limit) record.outputTail.pop_front();
}

TerminalAuthState::~TerminalAuthState() { end_terminal_auth_process(*this); }

void TerminalAuthState::set_window_ready() {
    {
        std::lock_guard lock(m_window_mutex);
        m_window_ready = true;
    }
    m_window_ready_signal.notify_all();
}

void TerminalAuthState::reset_window_ready() {
    std::lock_guard lock(m_window_mutex);
    m_window_ready = false;
}

Result<void> TerminalAuthState::wait_for_window_ready() {
    std::unique_lock lock(m_window_mutex);
    // The predicate covers a flag set before the wait began as well as spurious wake-ups; the
    // result is false only if the flag is still down at the timeout.
    if (!m_window_ready_signal.wait_for(lock, m_readiness_wait, [this] { return m_window_ready; }))
        return Error("Terminal Login window did not finish loading.");
    return {};
}

void end_terminal_auth_process(TerminalAuthState& state) {
    // Copies the pointer out, so the slot lock is free again before the killer lock is taken. A
    // poisoned lock is used all the same, because the process must still be ended.
    auto running = state.running.with_even_if_poisoned([](auto& slot, bool) { return slot; });
    if (!running) return;
    // Marked before the signal, so the flag is already up when the process dies; a session that
    // has finished is not marked.
    if (!running->finished.load()) running->canceled.store(true);
    (void)running->killer.with_even_if_poisoned([](auto& killer, bool) {
        if (killer) (void)killer->kill();
    });
}

}  // namespace halvo
