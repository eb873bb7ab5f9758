/*
 * Runs a provider's login in a terminal for the page: a start command launches a session, and
 * later commands feed it, resize it, end it or ask for its result to be checked. The shared
 * TerminalAuthState carries the session from call to call, and commands aimed at a particular
 * session name it by `sessionId`. Retry takes its launch from that state instead. Starting,
 * completing and retrying answer with the session's snapshot; input, resize, cancel and verify
 * answer null.
 */
#include "commands/terminal_auth_commands.h"

#include <fmt/format.h>

#include "commands/command_answers.h"
#include "commands/command_table.h"
#include "commands/provider_auth_commands.h"
#include "config/config_json.h"
#include "state/app_state.h"
#include "terminal_auth/terminal_auth_control.h"
#include "terminal_auth/terminal_auth_start.h"

namespace halvo {

namespace {

using Json = nlohmann::ordered_json;

Json snapshot_answer(const TerminalAuthSessionSnapshot& snapshot) { return terminal_auth_session_json(snapshot); }

// Errors of this file answer their outermost text alone.
Result<Json> answer(Result<TerminalAuthSessionSnapshot> started) {
    return snapshot_answer(TRY(outermost(std::move(started))));
}

// Takes 0 to 65535 from an Unsigned node; 65536 is an error, where a bare cast would wrap it to 0.
// An Integer node is refused as a bad value whatever its number, and other kinds are refused as a
// bad type.
Result<uint16_t> u16_from_node(const JsonNode& node) {
    if (node.kind == JsonNode::Kind::Unsigned) {
        if (node.unsigned_ <= 0xFFFF) return uint16_t(node.unsigned_);
        return Error(fmt::format("invalid value: integer `{}`, expected u16", node.unsigned_));
    }
    if (node.kind == JsonNode::Kind::Integer) return Error(fmt::format("invalid value: integer `{}`, expected u16", node.integer));
    return Error(invalid_type_text(node, "u16"));
}

// Shared by both start commands, which call it before launching, so an argument of the wrong type
// ends the command with no terminal started.
Result<TerminalAuthMethodLaunch> method_launch(CommandInputs& in) {
    TerminalAuthMethodLaunch method;
    TRY(in.string("methodId"));  // required; the method is carried by the arguments below
    method.launch_args = TRY(in.optional_string_list("launchArgs"));
    method.replace_launch_args = TRY(in.optional_boolean("replaceLaunchArgs"));
    method.launch_env = TRY(in.optional_string_map("launchEnv"));
    method.origin = TRY(in.optional_string("origin"));
    return method;
}

// The page gives the provider by name alone, so its settings have to come from the app state.
Result<Json> start_terminal_auth(CommandInputs& in) {
    auto app_state = TRY(in.state<AppState>("appState"));
    auto state = TRY(in.state<TerminalAuthState>("terminalState"));
    auto provider = TRY(in.string("provider"));
    auto method = TRY(method_launch(in));
    return answer(start_terminal_auth_for_provider(in.app_ptr(), *app_state, state, provider, method));
}

// The settings and notes directory come from the page, so the login can be tried before they are
// saved. The record is decoded first, and a malformed one starts nothing.
Result<Json> start_terminal_auth_preview(CommandInputs& in) {
    auto app_state = TRY(in.state<AppState>("appState"));
    auto state = TRY(in.state<TerminalAuthState>("terminalState"));
    auto config = TRY(in.record<ProviderConfig>("providerConfig", provider_config_from_node));
    auto notes_dir = TRY(in.string("notesDir"));
    auto method = TRY(method_launch(in));
    return answer(start_terminal_auth_for_preview(in.app_ptr(), *app_state, state, config, notes_dir, method));
}

// Having no session is a normal state and answers null, so the page has to tell null from a
// snapshot.
Result<Json> get_active_session(CommandInputs& in) {
    auto state = TRY(in.state<TerminalAuthState>("state"));
    auto found = TRY(outermost(get_active_terminal_auth_session(*state)));
    if (!found) return nullptr;
    return snapshot_answer(*found);
}

// Readiness is recorded on the shared state and not on one session, so no `sessionId` is read.
Result<Json> window_ready(CommandInputs& in) {
    auto state = TRY(in.state<TerminalAuthState>("state"));
    state->set_window_ready();
    return nullptr;
}

// The text is handed on as sent, with no line end added here; the page has to include one where
// the terminal needs it.
Result<Json> input(CommandInputs& in) {
    auto state = TRY(in.state<TerminalAuthState>("state"));
    auto session_id = TRY(in.string("sessionId"));
    auto text = TRY(in.string("input"));
    return null_answer(outermost(terminal_auth_input(*state, session_id, text)));
}

// Both sizes are converted before the terminal is touched, so a bad `rows` does not leave a new
// `cols` applied.
Result<Json> resize(CommandInputs& in) {
    auto state = TRY(in.state<TerminalAuthState>("state"));
    auto session_id = TRY(in.string("sessionId"));
    auto cols = TRY(in.record<uint16_t>("cols", u16_from_node));
    auto rows = TRY(in.record<uint16_t>("rows", u16_from_node));
    return null_answer(outermost(terminal_auth_resize(*state, session_id, cols, rows)));
}

// Answers null on success, unlike complete, so the page gets no final snapshot from this call.
Result<Json> cancel(CommandInputs& in) {
    auto state = TRY(in.state<TerminalAuthState>("state"));
    auto session_id = TRY(in.string("sessionId"));
    return null_answer(outermost(cancel_terminal_auth(*state, session_id)));
}

Result<Json> complete(CommandInputs& in) {
    auto state = TRY(in.state<TerminalAuthState>("state"));
    auto session_id = TRY(in.string("sessionId"));
    return answer(complete_terminal_auth(&in.app(), *state, session_id));
}

// Works in two steps: fetch the launch kept in the state, then begin a session with it. If the
// first step fails, nothing is started. The page sends no provider or method again.
Result<Json> retry(CommandInputs& in) {
    auto state = TRY(in.state<TerminalAuthState>("state"));
    auto launch = TRY(outermost(terminal_auth_retry_launch(*state)));
    return answer(begin_terminal_auth(in.app_ptr(), state, std::move(launch)));
}

// Here the key "state" names the AppState and "terminalState" the login state, while the session
// commands above use "state" for the login state. Null means the request went through; the outcome
// of the check is not part of this answer.
Result<Json> verify(CommandInputs& in) {
    auto app_state = TRY(in.state<AppState>("state"));
    auto state = TRY(in.state<TerminalAuthState>("terminalState"));
    auto session_id = TRY(in.string("sessionId"));
    const auto verification = TRY(outermost(terminal_auth_verification(*state, session_id)));
    // The target decides the request: a configured provider is named by its kind alone.
    if (const auto* configured = std::get_if<ConfiguredAuthTarget>(&verification.target))
        return null_answer(outermost(request_auth_prepare(*app_state, configured->kind, verification.origin)));
    // std::get throws if the variant holds another type, so a third kind of target needs its own
    // branch before this line.
    const auto& preview = std::get<PreviewAuthTarget>(verification.target);
    // A preview sends the full settings and notes directory kept with the session, since a kind
    // alone would not carry what the page supplied.
    return null_answer(
        outermost(request_auth_prepare_preview(*app_state, preview.config, preview.notes_dir, verification.origin)));
}

}  // namespace

// The quoted names are what the page calls; the handler names are local to this file and can
// change freely.
void register_terminal_auth_commands(CommandTable& table) {
    table.add("get_active_terminal_auth_session", CommandRun::Call, get_active_session);
    table.add("terminal_auth_window_ready", CommandRun::Call, window_ready);
    table.add("start_terminal_auth", CommandRun::Call, start_terminal_auth);
    table.add("start_terminal_auth_preview", CommandRun::Call, start_terminal_auth_preview);
    table.add("terminal_auth_input", CommandRun::Call, input);
    table.add("terminal_auth_resize", CommandRun::Call, resize);
    table.add("cancel_terminal_auth", CommandRun::Call, cancel);
    table.add("complete_terminal_auth", CommandRun::Call, complete);
    table.add("retry_terminal_auth", CommandRun::Call, retry);
    table.add("verify_terminal_auth_session", CommandRun::Call, verify);
}

}  // namespace halvo
