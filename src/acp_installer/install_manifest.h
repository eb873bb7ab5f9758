// The record of managed ACP agent installs, "acp/installs.json" in the application data folder,
// and the folders beside it: acp/downloads (archives while they are unpacked) and
// acp/agents/ID/VERSION (the unpacked agents).
//
// Updates of the manifest and work on the agents' folders happen under AcpInstallLock, one per
// data folder (an advisory lock on a file, so it also holds against other processes such as
// halvo-cli); readers take no lock, since the file is only ever replaced whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp_installer/cli_tools.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

struct ManagedInstallRecord {
    std::string agentId;
    std::string name;
    std::string version;
    std::string distribution;  // "binary", "npx" or "uvx"
    std::string command;       // the unpacked command, or the runner's path
    std::vector<std::string> args;
    RegistryTextMap env;
    std::optional<std::string> executablePath;  // binary: the same as `command`
    std::string installedAt;                    // RFC 3339, UTC, +00:00
    std::optional<std::string> validatedAt;
    bool operator==(const ManagedInstallRecord&) const = default;
};

std::filesystem::path managed_installs_path(const std::filesystem::path& app_data_dir);  // acp/installs.json
std::filesystem::path acp_downloads_dir(const std::filesystem::path& app_data_dir);      // acp/downloads
std::filesystem::path managed_acp_agents_dir(const std::filesystem::path& app_data_dir); // acp/agents

// Held while the manifest is updated or an agent's folders are changed. Blocks until free.
class AcpInstallLock {
public:
    // Error: the system's text when acp/ or its lock file cannot be made.
    static Result<AcpInstallLock> acquire(const std::filesystem::path& app_data_dir);

private:
    explicit AcpInstallLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;  // closing it releases the lock
};

// The records in file order; empty when the file's status cannot be read. Errors: "reading
// managed ACP installs at {path}", "parsing managed ACP installs at {path}" (a record without
// agentId, name, version, distribution, command or installedAt spoils the whole file).
Result<std::vector<ManagedInstallRecord>> read_managed_installs(const std::filesystem::path& app_data_dir);

// Replaces the manifest (creating acp/): records sorted by name, byte order, stable. Errors: the
// system's text for the folder, then write_atomic's.
Result<void> write_managed_installs(const std::filesystem::path& app_data_dir, std::vector<ManagedInstallRecord> records);

// Puts the record in place of every record with its agentId. The caller holds AcpInstallLock.
Result<ManagedInstallRecord> upsert_managed_install(const std::filesystem::path& app_data_dir, ManagedInstallRecord record);

// Whether the record can be launched without reinstalling: npx/uvx when its command is found,
// binary when its executablePath exists (following links), anything else never.
bool managed_install_usable(const ManagedInstallRecord& record, CliToolSearch& search);
bool managed_install_usable(const ManagedInstallRecord& record);

// "ACP agent id `{}` cannot be used as a folder name" unless one plain path component.
Result<void> check_agent_id(std::string_view agent_id);

// Removes the agent's records (writing the manifest also when none matched), then its folder
// acp/agents/ID with every version in it, never following a link. Errors: check_agent_id's;
// the manifest's; "removing managed ACP install at {folder}".
Result<void> uninstall_managed_acp_agent(const std::filesystem::path& app_data_dir, std::string_view agent_id);

// The record as the manifest and the install command write it, members in declared order.
nlohmann::ordered_json to_json(const ManagedInstallRecord& record);

// The manifest's text (exposed for tests).
std::string managed_installs_to_text(const std::vector<ManagedInstallRecord>& records);

}  // namespace halvo
