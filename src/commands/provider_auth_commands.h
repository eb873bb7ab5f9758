// Provider authentication inside the application: the commands that ask the sidecar for a
// provider's authentication methods ("auth_prepare"), carry one out ("authenticate") or sign out
// ("auth_disconnect"), and keep the values of environment-variable methods in the secret store.
//
// The values of a provider's authentication variables live in the secret store, named by the
// provider identity key, and in memory (`authEnv`); the configuration file lists their names
// (`authEnvNames`) only. Configuration changes go through update_config, so two commands at once
// keep each other's change.
//
// Requests go out through the sidecar's queue; its answers reach the pages as `sidecar_message`
// events carrying the request's origin. Threads: the command threads.
#pragma once

#include <optional>
#include <string>

#include "config/halvo_config.h"
#include "core/result.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace halvo {

class CommandTable;

void register_provider_auth_commands(CommandTable& table);

// Sends "auth_prepare" for the first configured provider of `kind` (providerConfig null when none)
// with the resolved notes folder. Errors: the in-app refusal ("Selected provider \"{kind}\" does
// not support in-app authentication."), the launch spec's text, the sending error.
Result<void> request_auth_prepare(AppState& state, const std::string& kind, const std::optional<std::string>& origin);

// Sends "auth_prepare" for a configuration the page has not saved, with its notes folder as given.
// Errors: as request_auth_prepare.
Result<void> request_auth_prepare_preview(AppState& state, const ProviderConfig& config, const std::string& notes_dir,
                                          const std::optional<std::string>& origin);

// Start-up: a configuration file written before values left it may still hold `authEnv` values.
// They are stored in the secret store under each provider's identity key, their names added to
// `authEnvNames`, and the file written again without them (the values stay in memory). A failure
// leaves the file as it was and is answered for the caller to log.
Result<void> move_auth_env_values_to_secret_store(AppState& state);

}  // namespace halvo
