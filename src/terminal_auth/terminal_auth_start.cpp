/*
 * Turns a provider's launch spec and the page's additions into a TerminalAuthLaunch, registers it
 * as the pending session and hands it to a detached session thread. The two entry points differ in
 * where the spec comes from, the saved configuration or the caller, and both end in
 * begin_terminal_auth. There the order matters: register under start_mutex, look at the window,
 * clear readiness if it is new, open it, emit the event, then start the thread. A failure to open
 * the window takes the pending session out again, so that it does not block the next start.
 */
#include "terminal_auth/terminal_auth_start.h"

#include <thread>

#include <fmt/format.h>

#include "acp_installer/launch_spec.h"
#include "config/resolve_in_dir.h"
#include "core/process.h"
#include "core/pseudo_terminal.h"
#include "core/text_trim.h"
#include "core/uuid.h"
#include "terminal_auth/terminal_auth_session.h"

namespace halvo {

namespace {

// Refuses while a session of the slot is running. Errors: the broken-lock texts, or the refusal.
template <typename Slot>
Result<void> check_slot_idle(Guarded<std::shared_ptr<Slot>>& slot) {
    auto checked = slot.with([](std::shared_ptr<Slot>& held) -> Result<void> {
        if (!held) return {};
        auto status = held->record.with([](const TerminalAuthSessionRecord& record) { return record.status; });
        if (!status.ok()) return Error(k_terminal_auth_session_unavailable);
        // A finished session may still sit in its slot, so the status decides, not the slot being
        // filled. A pending record also begins as Running and therefore blocks a second start.
        if (status.value() == TerminalAuthStatus::Running) return Error("A terminal auth session is already running.");
        return {};
    });
    // The slot's own broken lock surfaces as k_poisoned_lock_text and is renamed here; a broken
    // record lock already got its text inside the lambda, and the refusal passes through
    // unchanged.
    if (!checked.ok() && checked.error().message() == k_poisoned_lock_text) return Error(k_terminal_auth_state_unavailable);
    return checked;
}

Result<bool> terminal_auth_window_exists(AppHandle& app) {
    if (!app.hooks().terminal_auth_window_exists) return false;
    return app.hooks().terminal_auth_window_exists();
}

Result<void> open_terminal_auth_window(AppHandle& app) {
    if (!app.hooks().open_terminal_auth_window) return Error("no Terminal Login window in this process");
    return app.hooks().open_terminal_auth_window();
}

// Both start commands share the rules of an "acp" launch, whose program and arguments are already resolved.
Result<TerminalAuthLaunch> acp_launch(const ProviderConfig& spec, const TerminalAuthMethodLaunch& method) {
    if (spec.kind != "acp") return Error("Terminal auth is only supported for ACP providers.");
    if (!spec.command || trim_white_space(*spec.command).empty()) return Error("ACP provider is missing a command path.");
    TerminalAuthLaunch launch;
    launch.command = *spec.command;
    launch.args = spec.args.value_or(std::vector<std::string>{});
    // With configured args {a, b} and launch_args {c}, the result is {a, b, c}, or just {c} when
    // replacing. Replacing with an empty list leaves no arguments, while absent launch_args keep
    // the configured ones.
    if (method.launch_args) {
        if (method.replace_launch_args.value_or(false)) launch.args = *method.launch_args;
        else launch.args.insert(launch.args.end(), method.launch_args->begin(), method.launch_args->end());
    }
    // Later layers win for the same name: X=1 in env, X=2 in authEnv and X=3 in launch_env give
    // X=3.
    if (spec.env) launch.env = *spec.env;
    if (spec.authEnv)
        for (const auto& [name, value] : *spec.authEnv) launch.env[name] = value;
    if (method.launch_env)
        for (const auto& [name, value] : *method.launch_env) launch.env[name] = value;
    launch.origin = method.origin;
    return launch;
}

std::string provider_label(const ProviderConfig& spec, const std::string& fallback) {
    if (spec.agentId) return *spec.agentId;
    if (spec.registryAgentId) return *spec.registryAgentId;
    return fallback;
}

}  // namespace

Result<void> check_terminal_auth_launch_env(const std::optional<std::map<std::string, std::string>>& launch_env) {
    if (!launch_env) return {};
    for (const auto& [name, value] : *launch_env) {
        // rfind with position 0 can match at the start only, so LD_PRELOAD is refused and OLD_PATH
        // is not. The other names must match in full.
        bool refused = name.rfind("LD_", 0) == 0 || name == "BASH_ENV" || name == "ENV";
        for (auto secret : k_child_scrubbed_variables) refused = refused || name == secret;
        if (refused) return Error(fmt::format("Terminal auth cannot set {} in the login's environment.", name));
    }
    return {};
}

Result<TerminalAuthSessionSnapshot> begin_terminal_auth(const std::shared_ptr<AppHandle>& app,
                                                        const std::shared_ptr<TerminalAuthState>& state,
                                                        TerminalAuthLaunch launch) {
    TerminalAuthSessionRecord record;
    record.sessionId = uuid_v4();
    record.provider = launch.provider;
    record.commandLabel = terminal_auth_command_label(launch.command, launch.args);
    record.origin = launch.origin;
    // Taken before the record moves into the pending session; the event and the answer both carry
    // this state, whatever the thread does meanwhile.
    auto snapshot = snapshot_terminal_auth_session(record);
    auto pending = std::make_shared<PendingTerminalAuth>(std::move(launch), std::move(record));
    {
        // One step with the session thread's move from the pending to the running slot, so two
        // starts at once cannot both pass the check.
        std::lock_guard start(state->start_mutex);
        TRY(check_slot_idle(state->running));
        TRY(check_slot_idle(state->pending));
        if (!state->pending.replace(pending).ok()) return Error(k_terminal_auth_state_unavailable);
    }
    // start_mutex is released by now, so the slot is cleared only if it still holds this very
    // session, not one registered since.
    auto drop_pending = [&](const Error& error) -> Error {
        (void)state->pending.with([&](std::shared_ptr<PendingTerminalAuth>& slot) {
            if (slot == pending) slot.reset();
        });
        return Error(error.message());
    };
    auto was_open = terminal_auth_window_exists(*app);
    if (!was_open.ok()) return drop_pending(was_open.error());
    // A window about to be created has not loaded its page yet.
    if (!was_open.value()) state->reset_window_ready();
    // The ready flag is cleared before this call; clearing it afterwards could wipe the report of
    // a page that loaded quickly, and the session would then wait until it times out.
    if (auto opened = open_terminal_auth_window(*app); !opened.ok()) return drop_pending(opened.error());
    emit_terminal_auth_snapshot(*app, "terminal_auth_started", snapshot);
    // The weak pointer keeps the thread from holding the application alive, while state and
    // pending are shared and outlive this call.
    std::thread([weak = std::weak_ptr<AppHandle>(app), state, pending, window_was_open = was_open.value()] {
        // An exception leaving a thread's function would end the whole process, so it stops here.
        try {
            start_terminal_auth_session(weak, state, pending, window_was_open);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "terminal auth session failed: %s\n", error.what());
        }
    }).detach();
    return snapshot;
}

Result<TerminalAuthSessionSnapshot> start_terminal_auth_for_provider(const std::shared_ptr<AppHandle>& app, AppState& app_state,
                                                                     const std::shared_ptr<TerminalAuthState>& state,
                                                                     const std::string& kind,
                                                                     const TerminalAuthMethodLaunch& method) {
    TRY(check_terminal_auth_launch_env(method.launch_env));
    auto config = app_state.copy_config();
    if (!config.ok()) return Error(config.error().message());
    std::filesystem::path cwd = resolve_in_dir(config->notesDir, app_state.app_data_dir);
    auto spec = find_provider_launch_spec(config->providers, app_state.app_data_dir, kind);
    if (!spec.ok()) return Error(spec.error().message());
    // A failed lookup and a kind without a provider are different outcomes: the first is the
    // Result's error, the second an empty optional.
    if (!spec->has_value()) return Error(fmt::format("Selected provider \"{}\" is not configured.", kind));
    auto launch = TRY(acp_launch(**spec, method));
    launch.provider = provider_label(**spec, kind);
    launch.cwd = std::move(cwd);
    launch.target = ConfiguredAuthTarget{kind};
    return begin_terminal_auth(app, state, std::move(launch));
}

Result<TerminalAuthSessionSnapshot> start_terminal_auth_for_preview(const std::shared_ptr<AppHandle>& app, AppState& app_state,
                                                                    const std::shared_ptr<TerminalAuthState>& state,
                                                                    const ProviderConfig& config,
                                                                    const std::string& notes_dir,
                                                                    const TerminalAuthMethodLaunch& method) {
    TRY(check_terminal_auth_launch_env(method.launch_env));
    auto spec = build_provider_launch_spec(app_state.app_data_dir, config);
    if (!spec.ok()) return Error(spec.error().message());
    auto launch = TRY(acp_launch(spec.value(), method));
    // acp_launch has refused any other kind, so the fallback label here is "acp".
    launch.provider = provider_label(spec.value(), spec->kind);
    // The folder and the command come from the page, not from the saved configuration: the login
    // runs only an existing program, in an existing folder.
    std::filesystem::path cwd = resolve_in_dir(notes_dir, app_state.app_data_dir);
    std::error_code error;
    if (!std::filesystem::is_directory(cwd, error)) return Error(fmt::format("Notes folder `{}` does not exist.", notes_dir));
    // Resolved with the merged environment and the login's folder, so this must come after
    // acp_launch and before cwd is moved away.
    if (!resolve_terminal_program(launch.command, launch.env, cwd))
        return Error(fmt::format("Terminal auth command `{}` is not an executable file.", launch.command));
    launch.cwd = std::move(cwd);
    launch.target = PreviewAuthTarget{config, notes_dir};
    return begin_terminal_auth(app, state, std::move(launch));
}

}  // namespace halvo
