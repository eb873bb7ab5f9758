// The runtime state of each provider configuration, as "describe_providers" reports it.
#pragma once

#include <nlohmann/json.hpp>

#include "query_request.h"

namespace halvo::sidecar {

// {kind, configured, available}: HTTP kinds are configured with an API key or their own base
// URL; an "acp" agent with a command, available when that command can be found; "claude" and
// "codex" are never available on Linux.
nlohmann::json provider_runtime_state(const ProviderSettings& settings);

}  // namespace halvo::sidecar
