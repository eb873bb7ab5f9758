/*
 * Joins the agent registry with the records of managed installs into one list that tells, for each
 * registry agent, whether it can run here and what state its install is in. A failure to load
 * either source ends the call with that error. The list follows the registry's order, and a record
 * whose agent the registry lacks does not appear.
 */
#include "acp_installer/agent_list.h"

#include <map>

#include <fmt/format.h>

#include "acp_installer/cli_tools.h"
#include "acp_installer/install_manifest.h"
#include "acp_registry/acp_registry.h"

namespace halvo {

namespace {

// The first matching case wins, so the order sets what the user is told: a missing package runner
// is reported even when an install record exists, and a broken install is reported before an
// available update.
void decide_state(AcpAgentListEntry& entry, const RegistryAgent& agent, const std::optional<ResolvedDistribution>& selected,
                  const ManagedInstallRecord* record, CliToolSearch& search) {
    const auto set = [&](std::string state, std::string copy) {
        entry.installState = std::move(state);
        entry.installCopy = std::move(copy);
    };
    if (!selected) return set("unsupported-platform", "Not available for this platform.");
    if (auto missing = require_package_runner(*selected, search)) return set("missing-prerequisite", *missing);
    if (!record) return set("not-installed", "Not installed.");
    if (!managed_install_usable(*record, search)) return set("broken", "Install exists but launch validation failed.");
    // Tests for difference, not for newer: an installed 1.3.0 against a registry 1.2.0 also reads
    // "update-available".
    if (record->version != agent.version)
        return set("update-available",
                   fmt::format("Installed {} via {}; registry has {}.", record->version, record->distribution, agent.version));
    // Reached only by a usable install at the registry's version. Broken and outdated installs
    // keep this false, although installedVersion is filled for them.
    entry.installed = true;
    if (record->distribution == "npx" || record->distribution == "uvx")
        return set("installed", fmt::format("Launch ready for {} via {}.", record->version, record->distribution));
    set("installed", fmt::format("Installed {} via {}.", record->version, record->distribution));
}

}  // namespace

Result<AcpAgentList> load_acp_agent_list(const std::filesystem::path& app_data_dir, bool refresh) {
    auto registry = TRY(load_acp_registry(app_data_dir, refresh));
    auto records = TRY(read_managed_installs(app_data_dir));
    std::map<std::string, const ManagedInstallRecord*> by_agent;
    // The map points into the records vector, which must stay alive and unchanged while the map is
    // used.
    for (const auto& record : records) by_agent[record.agentId] = &record;  // the last one wins

    // One search object serves the checks of all agents in this call.
    CliToolSearch search;
    AcpAgentList list{.version = registry.version, .fetchedAt = registry.fetchedAt, .agents = {}};
    list.agents.reserve(registry.agents.size());
    for (const auto& agent : registry.agents) {
        auto found = by_agent.find(agent.id);
        const ManagedInstallRecord* record = found == by_agent.end() ? nullptr : found->second;
        const auto selected = current_platform_distribution(agent);
        AcpAgentListEntry entry{.id = agent.id,
                                .name = agent.name,
                                .version = agent.version,
                                .description = agent.description,
                                .repository = agent.repository,
                                .website = agent.website,
                                .icon = agent.icon,
                                .distribution = std::nullopt,
                                .installState = {},
                                .installCopy = {},
                                .installed = false,
                                .installedVersion = std::nullopt};
        // Stays empty when the agent offers nothing for this platform, matching the
        // "unsupported-platform" state.
        if (selected) entry.distribution = std::string(distribution_kind_name(selected->kind));
        if (record) entry.installedVersion = record->version;
        decide_state(entry, agent, selected, record, search);
        list.agents.push_back(std::move(entry));
    }
    return list;
}

}  // namespace halvo
