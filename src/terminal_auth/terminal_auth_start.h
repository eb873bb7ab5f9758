// Starting a terminal login: the launch of a saved or a not-yet-saved provider, the Terminal
// Login window, and the registration of the pending session whose thread starts the process.
//
// Threads: any thread (the command threads).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/halvo_config.h"
#include "core/result.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "terminal_auth/terminal_auth_state.h"

namespace halvo {

// What a page adds to a provider's launch for one terminal method.
struct TerminalAuthMethodLaunch {
    std::optional<std::vector<std::string>> launch_args;
    std::optional<bool> replace_launch_args;  // true: launch_args replace the configured args
    std::optional<std::map<std::string, std::string>> launch_env;
    std::optional<std::string> origin;
};

// Registers a new pending session for `launch` and opens the Terminal Login window (a window that
// is not open yet must report readiness before the process starts); emits
// `terminal_auth_started` with the pending snapshot, which is also the answer, and starts the
// session thread. Errors: "A terminal auth session is already running." while a session of either
// slot is running; the broken-lock texts; the window's own error text (the session is then
// dropped). The check and the registration are one step: of two starts at once, one is refused.
Result<TerminalAuthSessionSnapshot> begin_terminal_auth(const std::shared_ptr<AppHandle>& app,
                                                        const std::shared_ptr<TerminalAuthState>& state,
                                                        TerminalAuthLaunch launch);

// The terminal login of the first configured provider of `kind`: its launch spec's command, its
// args (launch_args appended, or in their place when replace_launch_args), its env with its
// authEnv and then launch_env set over it, in the resolved notes folder.
// Errors: the launch spec's; "Selected provider \"{kind}\" is not configured."; "Terminal auth is
// only supported for ACP providers."; "ACP provider is missing a command path."; a refused
// launch_env name (check_terminal_auth_launch_env); begin_terminal_auth's.
Result<TerminalAuthSessionSnapshot> start_terminal_auth_for_provider(const std::shared_ptr<AppHandle>& app, AppState& app_state,
                                                                     const std::shared_ptr<TerminalAuthState>& state,
                                                                     const std::string& kind,
                                                                     const TerminalAuthMethodLaunch& method);

// The same for a configuration the page has not saved, run in `notes_dir` (a relative folder is
// taken against the application data folder). As the command and the folder come from the page,
// the command must resolve to an executable file and the folder must exist.
// Errors: as above (the provider label falls back to the kind), and "Terminal auth command `{}`
// is not an executable file.", "Notes folder `{}` does not exist.".
Result<TerminalAuthSessionSnapshot> start_terminal_auth_for_preview(const std::shared_ptr<AppHandle>& app, AppState& app_state,
                                                                    const std::shared_ptr<TerminalAuthState>& state,
                                                                    const ProviderConfig& config,
                                                                    const std::string& notes_dir,
                                                                    const TerminalAuthMethodLaunch& method);

// A page-given launch env may not set what changes how programs load or shells start (LD_*,
// BASH_ENV, ENV) nor the application's own secret variables. Error: "Terminal auth cannot set
// {NAME} in the login's environment."
Result<void> check_terminal_auth_launch_env(const std::optional<std::map<std::string, std::string>>& launch_env);

}  // namespace halvo
