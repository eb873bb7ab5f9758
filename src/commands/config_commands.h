// The configuration commands: get_config, is_configured and set_config, which replaces the whole
// record and applies what the change means (OpenRouter check, database, events, tray, bot,
// analytics consent).
#pragma once

#include <optional>
#include <string>

#include "config/halvo_config.h"
#include "core/result.h"

namespace halvo {

class AppHandle;
class CommandTable;
struct AppState;

// Sends "config_changed" with {}. Answers the emit error, which callers may ignore.
Result<void> emit_config_changed(AppHandle& app);

// Whether the first-run set-up is done: `notesDir` is an absolute path ("/..."). Errors: a
// poisoned configuration lock.
Result<bool> is_configured(const AppState& state);

// Replaces the configuration with `config` and applies the change; see set_config in
// config_commands.cpp for the steps. Errors are the texts the command answers.
// Holds the configuration-update lock (so other updates wait, also in other processes) from the
// copy through the database swap, including the OpenRouter check's requests and the database open,
// and releases it before the hooks that follow the change (tray, bot, consent); holds neither the
// configuration nor the database lock meanwhile. Its lock errors are ConfigUpdateLock's.
Result<void> set_config(AppHandle& app, AppState& state, const HalvoConfig& config);

// A comparable summary of the provider in use: "" without a provider, else the compact JSON of
// its kind, enabled flag, model (`active_model` when given), routing, endpoint, command and
// install fields. Keys, environments and auth settings are left out.
std::string provider_config_to_json(const std::optional<ProviderConfig>& provider,
                                    const std::optional<std::string>& active_model);

// The first enabled provider whose kind is `ui.activeProvider`, or none.
std::optional<ProviderConfig> active_provider_config(const HalvoConfig& config);

// get_config, set_config, is_configured.
void register_config_commands(CommandTable& table);

}  // namespace halvo
