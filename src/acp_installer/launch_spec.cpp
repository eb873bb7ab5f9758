/*
 * Turns a saved provider configuration into the one its runtime is started from, and derives the
 * key its stored secrets are filed under. The work is done on a copy: a managed ACP provider first
 * takes its launch details from the install manifest, then stored authentication values are laid
 * over the result. The key always comes from the configuration as passed in, never from the filled
 * copy, so looking up secrets does not depend on what the manifest says.
 */
#include "acp_installer/launch_spec.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp_installer/install_manifest.h"
#include "core/json_reader.h"
#include "core/sha256.h"
#include "secure_storage/secret_store.h"

namespace halvo {

namespace {

std::string unusable_text(const ManagedInstallRecord& record, const std::string& agent_id) {
    if (record.distribution == "binary")
        return fmt::format("Managed ACP agent `{}` is installed, but its executable is missing or invalid.", agent_id);
    if (record.distribution == "npx")
        return fmt::format("Node.js is required because managed ACP agent `{}` launches through npx.", agent_id);
    if (record.distribution == "uvx")
        return fmt::format("uv is required because managed ACP agent `{}` launches through uvx.", agent_id);
    return fmt::format("Managed ACP agent `{}` is not usable.", agent_id);
}

// Every check comes before the first assignment, so on an error `spec` is unchanged. `agent_id`
// refers into `spec`, which is fine only while registryAgentId is not reassigned here.
Result<void> resolve_managed_agent(const std::filesystem::path& app_data_dir, ProviderConfig& spec) {
    if (!spec.registryAgentId) return Error("Managed ACP provider is missing its registry agent ID.");
    const std::string& agent_id = *spec.registryAgentId;
    auto records = read_managed_installs(app_data_dir);
    if (!records.ok()) return Error(records.error().message());
    auto record = std::find_if(records->begin(), records->end(),
                               [&](const ManagedInstallRecord& r) { return r.agentId == agent_id; });
    if (record == records->end()) return Error(fmt::format("Managed ACP agent `{}` is not installed yet.", agent_id));
    if (!managed_install_usable(*record)) return Error(unusable_text(*record, agent_id));
    spec.command = record->command;
    spec.args = record->args;
    // The record replaces the configured env even when it has none: an empty map becomes an absent
    // value, not an empty one.
    spec.env = record->env.empty() ? std::nullopt : std::optional<TextMap>(TextMap(record->env.begin(), record->env.end()));
    spec.managedVersion = record->version;
    spec.managedDistribution = record->distribution;
    if (!spec.agentId) spec.agentId = record->agentId;
    return {};
}

}  // namespace

// For managed installs command and args are written as null, so differing values there do not
// change the key. The text is hashed byte for byte: adding, renaming or reordering a member gives
// every configuration a new key, and values stored under the old one are no longer found.
std::string provider_identity_text(const ProviderConfig& config) {
    const bool managed = config.installMode == "managed";
    nlohmann::ordered_json identity = nlohmann::ordered_json::object();
    identity["agentId"] = value_or_null(config.agentId);
    identity["args"] = managed || !config.args ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*config.args);
    identity["baseUrl"] = value_or_null(config.baseUrl);
    identity["command"] = managed ? nlohmann::ordered_json(nullptr) : value_or_null(config.command);
    identity["installMode"] = value_or_null(config.installMode);
    identity["kind"] = config.kind;
    identity["managedDistribution"] = value_or_null(config.managedDistribution);
    identity["registryAgentId"] = value_or_null(config.registryAgentId);
    return dump_compact(identity);
}

// A configuration without agentId hashes `"agentId":null`; the same one after
// resolve_managed_agent hashes the record's ID and gets a different key.
std::string provider_identity_key(const ProviderConfig& config) {
    return config.kind + "-" + sha256_hex(provider_identity_text(config));
}

Result<ProviderConfig> build_provider_launch_spec(const std::filesystem::path& app_data_dir, const ProviderConfig& config) {
    ProviderConfig spec = config;
    if (config.kind == "acp" && config.installMode == "managed") TRY(resolve_managed_agent(app_data_dir, spec));
    if (config.kind == "acp") spec.terminalAuthSupported = true;
    if (config.authEnvNames && !config.authEnvNames->empty()) {
        // The key of the configuration as saved: the authentication commands store under it,
        // before anything above filled in agentId or managedDistribution.
        auto stored = get_provider_auth_env(provider_identity_key(config), *config.authEnvNames);
        if (!stored.ok()) return Error(stored.error().message());
        // When nothing is stored, an authEnv already in the configuration stays.
        if (!stored->empty()) spec.authEnv = TextMap(stored->begin(), stored->end());
    }
    return spec;
}

Result<std::optional<ProviderConfig>> find_provider_launch_spec(const std::vector<ProviderConfig>& providers,
                                                                const std::filesystem::path& app_data_dir,
                                                                std::string_view kind) {
    // The first match decides: if its launch spec fails, that error is returned and later entries
    // of the same kind are not tried.
    for (const auto& provider : providers)
        if (provider.kind == kind) return std::optional<ProviderConfig>(TRY(build_provider_launch_spec(app_data_dir, provider)));
    return std::optional<ProviderConfig>();
}

}  // namespace halvo
