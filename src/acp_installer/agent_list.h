// The registry's agents with what is installed of them, for the UI's agent list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acp_registry/registry_records.h"
#include "core/result.h"

namespace halvo {

struct AcpAgentListEntry {
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    std::optional<std::string> repository;
    std::optional<std::string> website;
    std::optional<std::string> icon;
    std::optional<std::string> distribution;  // "binary", "npx", "uvx", or none for this platform
    std::string installState;  // "unsupported-platform", "missing-prerequisite", "not-installed",
                               // "broken", "update-available" or "installed"
    std::string installCopy;
    bool installed = false;
    std::optional<std::string> installedVersion;
};

struct AcpAgentList {
    std::string version;
    std::string fetchedAt;
    std::vector<AcpAgentListEntry> agents;  // the registry's order
};

// Loads the registry (load_acp_registry with `refresh`) and reads the managed installs; each
// package runner and each recorded command is searched for once per call. Errors: those of the
// registry load and of read_managed_installs; a single agent's problem is only its state.
Result<AcpAgentList> load_acp_agent_list(const std::filesystem::path& app_data_dir, bool refresh);

}  // namespace halvo
