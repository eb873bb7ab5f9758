// Installing an agent of the public ACP registry: a package agent (npx, uvx) is recorded with the
// runner found on the machine; a binary agent is downloaded over https, unpacked into a folder of
// its own beside the install folder, checked, and only then moved into acp/agents/ID/VERSION, so
// a failed install leaves the previous one usable.
//
// The registry gives no digest for its archives: what is unpacked and run is what the https
// server sent, so integrity rests on TLS (certificates are always checked).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "acp_installer/archive_extract.h"
#include "acp_installer/install_manifest.h"
#include "core/result.h"

namespace halvo {

// One progress report (the UI event acp_install_progress): phase "download", "extract" or
// "complete"; percent 0 to 100, never going down within one install.
struct AcpInstallProgress {
    std::string agentId;
    std::string phase;
    std::string message;
    uint32_t percent = 0;
};

using AcpInstallProgressSink = std::function<void(const AcpInstallProgress&)>;

struct AcpInstallOptions {
    uint64_t max_download_bytes = uint64_t(1) << 30;
    ExtractLimits extract;
};

// The path of the command `cmd` inside `install_folder`: leading "./", ".\" and "/" dropped,
// "." and ".." resolved. Error "ACP agent command `{cmd}` must lie inside its install folder"
// when it is absolute or climbs out, or names the folder itself.
Result<std::filesystem::path> managed_command_path(const std::filesystem::path& install_folder, std::string_view cmd);

// Gives the command 0755 when it is a regular file inside `install_folder` once every link is
// resolved; the mode is set on the file itself, never through a link. Errors: "reading metadata
// for {path}" (missing, outside, or not a regular file); "setting executable permissions for
// {path}".
Result<void> make_executable(const std::filesystem::path& command_path, const std::filesystem::path& install_folder);

// A package text without a version pinned to the registry's version ("pkg" -> "pkg@1.2.0",
// "@scope/pkg" -> "@scope/pkg@1.2.0"); anything else (a version, a URL, a path) as it is.
std::string pinned_package(std::string_view package, std::string_view version, DistributionKind kind);

// Installs the agent and records it; `progress` is told each step (never about a failure).
// Errors (outermost): those of load_acp_registry (fetched anew; the cache serves when that
// fails); "ACP registry agent `{id}` was not found"; check_agent_id's; "This ACP agent is not
// available for the current platform or supported distribution types."; the runner texts of
// require_package_runner; "Required command `{npx|uvx}` could not be resolved."; "Managed ACP
// installs only allow HTTPS binary archives."; "ACP agent version `{v}` cannot be used as a
// folder name"; managed_command_path's; the system's text for folders; "downloading ACP agent
// archive from {url}" (not sent, no answer, stalled, or larger than the cap); "ACP agent archive
// request failed for {url}" (any status but 2xx); "creating download file at {path}"; the
// unpacking errors of archive_extract.h; "Managed ACP install finished, but the expected command
// `{cmd}` was not found inside {install folder}"; make_executable's; the manifest's.
Result<ManagedInstallRecord> run_managed_acp_install(const std::filesystem::path& app_data_dir, std::string_view agent_id,
                                                     const AcpInstallProgressSink& progress,
                                                     const AcpInstallOptions& options = {});

}  // namespace halvo
