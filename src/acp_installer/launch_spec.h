// A provider configuration turned into what starts its runtime (its launch spec), and
// the provider identity key that names a configuration's stored secrets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/halvo_config.h"
#include "core/result.h"

namespace halvo {

// A copy of `config` with: for kind "acp" with installMode "managed", the command, args, env,
// version and distribution of its install record (and agentId when the configuration has none);
// for kind "acp", terminalAuthSupported true; for a non-empty authEnvNames, authEnv replaced by
// the stored values under provider_identity_key(config) when any is stored. The key is computed
// from the configuration as given, the way the authentication commands store the values.
// Errors (plain texts): "Managed ACP provider is missing its registry agent ID."; the manifest's
// reading or parsing message; "Managed ACP agent `{}` is not installed yet."; "Managed ACP agent
// `{}` is installed, but its executable is missing or invalid." (binary); "Node.js is required
// because managed ACP agent `{}` launches through npx."; "uv is required because managed ACP
// agent `{}` launches through uvx."; "Managed ACP agent `{}` is not usable."; the secret
// store's message. Reads the manifest and the secret store; writes nothing. Any thread.
Result<ProviderConfig> build_provider_launch_spec(const std::filesystem::path& app_data_dir, const ProviderConfig& config);

// The launch spec (build_provider_launch_spec) of the first entry of `providers`, in configuration
// order, whose kind is `kind` byte for byte; none when no entry has that kind, which is no error.
// Errors: build_provider_launch_spec's.
Result<std::optional<ProviderConfig>> find_provider_launch_spec(const std::vector<ProviderConfig>& providers,
                                                                const std::filesystem::path& app_data_dir,
                                                                std::string_view kind);

// kind, "-", and the SHA-256 (lower-case hex) of the compact identity text:
// {"agentId","args","baseUrl","command","installMode","kind","managedDistribution","registryAgentId"}
// in that order, absent values null; args and command null for installMode "managed".
std::string provider_identity_key(const ProviderConfig& config);
std::string provider_identity_text(const ProviderConfig& config);

}  // namespace halvo
