/*
 * Installs one registry agent from lookup to manifest record. run_managed_acp_install loads the
 * registry, picks the distribution for this platform and hands it to install_package or
 * install_binary, and both end by writing a record. The binary route keeps a fixed order under one
 * install lock: download to a file, unpack into a staging folder, check the command and make it
 * executable, swap folders by rename, then record. A step that fails returns through TRY and skips
 * the rest, so the swap is reached only with a checked folder. One Reporter is shared by the steps
 * that report progress.
 */
#include "acp_installer/managed_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "acp_installer/install_tree.h"
#include "acp_registry/acp_registry.h"
#include "core/ascii.h"
#include "core/errno_error.h"
#include "core/file_name_fit.h"
#include "core/time_format.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "http/download.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_starting = "Starting ACP agent download\u2026";
constexpr std::string_view k_downloading = "Downloading ACP agent\u2026";
constexpr std::string_view k_extracting = "Extracting ACP agent\u2026";
constexpr std::string_view k_ready = "ACP agent is ready to use.";

std::string now_text() { return format_rfc3339(std::chrono::system_clock::now()); }

// POSIX paths are bytes while the record holds text: a path that is valid UTF-8 comes through
// unchanged, other bytes are altered.
std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// Passes progress to the caller's sink and remembers the last percentage, which download_archive
// uses as a floor. It holds the sink by reference, so it must not outlive the caller's function
// object.
struct Reporter {
    const AcpInstallProgressSink& sink;
    std::string agent_id;
    uint32_t last_percent = 0;

    void operator()(std::string_view phase, std::string_view message, uint32_t percent) {
        // Calling an empty std::function throws, so this test is what lets a caller pass no sink.
        if (!sink) return;
        last_percent = percent;
        sink(AcpInstallProgress{agent_id, std::string(phase), std::string(message), percent});
    }
};

// Fetches no package itself: it records a command line made of the runner's path, the pinned
// package and the registry's own arguments, in that order.
Result<ManagedInstallRecord> install_package(const fs::path& app_data_dir, const RegistryAgent& agent,
                                             const ResolvedDistribution& distribution) {
    CliToolSearch search;
    if (auto missing = require_package_runner(distribution, search)) return Error(*missing);
    // The kind's name serves both as the command to look up and as the record's distribution
    // field.
    const std::string runner(distribution_kind_name(distribution.kind));
    // Searched anew: the runner may have gone between the check and now.
    auto command = locate_cli_tool(runner);
    if (!command) return Error(fmt::format("Required command `{}` could not be resolved.", runner));
    ManagedInstallRecord record;
    record.agentId = agent.id;
    record.name = agent.name;
    record.version = agent.version;
    record.distribution = runner;
    record.command = *command;
    // npx asks before installing a package it does not have, and this flag answers for the user.
    // It must come before the package, since npx hands what follows the package to the program it
    // runs.
    if (distribution.kind == DistributionKind::Npx) record.args.push_back("--yes");
    record.args.push_back(pinned_package(distribution.package, agent.version, distribution.kind));
    record.args.insert(record.args.end(), distribution.args.begin(), distribution.args.end());
    record.env = distribution.env;
    record.installedAt = now_text();
    record.validatedAt = now_text();
    // Taken only now, so the tool search runs without it. It is held until the function returns
    // and so covers the manifest update.
    auto lock = TRY(AcpInstallLock::acquire(app_data_dir));
    return upsert_managed_install(app_data_dir, std::move(record));
}

// Fetches the archive into download_file and turns each kind of failure into its own error text.
// The size cap and the stall limit are left to download_to_file.
Result<void> download_archive(const std::string& url, const fs::path& download_file, const AcpInstallOptions& options,
                              Reporter& report) {
    HttpClient client(acp_http_client_options());
    HttpRequest request;
    request.url = url;
    HttpDownloadOptions download_options;
    download_options.stream.stall_timeout = k_acp_stall_timeout;
    download_options.max_bytes = options.max_download_bytes;
    download_options.on_progress = [&](uint64_t written, uint64_t announced) {
        // Without an announced length there is no percentage to give, and the division below would
        // be by zero.
        if (announced == 0) return;
        // 300 of 1200 bytes gives 25; the cap at 100 covers a server that sends more than it
        // announced.
        uint32_t percent = uint32_t(std::min<uint64_t>(100, written * 100 / announced));
        // Keeps the figure from dropping: if 40 was reported and a new count works out at 10, 40
        // is sent again.
        report("download", k_downloading, std::max(percent, report.last_percent));
    };
    HttpDownloadResult result = download_to_file(client, request, download_file, download_options);
    switch (result.failure) {
    case HttpDownloadFailure::None: return {};
    case HttpDownloadFailure::Request:
    case HttpDownloadFailure::TooLarge:
        return std::move(*result.error).context(fmt::format("downloading ACP agent archive from {}", url));
    // A refused status is described by its number alone, so the error is built here rather than
    // taken from result.error.
    case HttpDownloadFailure::Status:
        return Error(fmt::format("status {}", result.status)).context(fmt::format("ACP agent archive request failed for {}", url));
    case HttpDownloadFailure::CreateFile:
        return std::move(*result.error).context(fmt::format("creating download file at {}", download_file.string()));
    case HttpDownloadFailure::WriteFile: return std::move(*result.error);
    }
    return {};
}

// Chooses the unpacker by the end of the URL, ignoring ASCII case, and not by the content:
// "Agent.TAR.GZ" goes to the tar.gz reader. A URL with none of these endings is taken to be the
// program itself and is stored at command_relative.
Result<void> unpack(const std::string& url, const fs::path& download_file, const fs::path& staging,
                    const fs::path& command_relative, const ExtractLimits& limits) {
    const std::string ending = ascii_lower(url);
    if (ending.ends_with(".zip")) return extract_zip_archive(download_file, staging, limits);
    if (ending.ends_with(".tar.gz") || ending.ends_with(".tgz")) return extract_tar_gz_archive(download_file, staging, limits);
    if (ending.ends_with(".tar.bz2") || ending.ends_with(".tbz2"))
        return extract_tar_bz2_archive(download_file, staging, limits);
    if (ending.ends_with(".tar")) return extract_tar_archive(download_file, staging, limits);
    return install_downloaded_binary(download_file, staging, command_relative, limits);
}

// Moves the checked staging folder to VERSION, replacing an earlier install of that version.
Result<void> put_in_place(int agent_fd, const std::string& staging_name, const std::string& version) {
    // For version "1.2.0" this is ".1.2.0.old-" and a fresh uuid. The old folder has to step aside
    // first because a rename cannot replace a folder that has something in it.
    const std::string retired = fit_file_name("." + version, ".old-" + uuid_v4());
    bool had_previous = true;
    if (::renameat(agent_fd, version.c_str(), agent_fd, retired.c_str()) != 0) {
        // ENOENT means this version was not installed before; any other failure stops with nothing
        // moved.
        if (errno != ENOENT) return errno_error();
        had_previous = false;
    }
    if (::renameat(agent_fd, staging_name.c_str(), agent_fd, version.c_str()) != 0) {
        // Saved before the rename below, which could overwrite errno.
        Error failed = errno_error();
        // Puts the earlier install back under its own name, so the failed swap does not leave the
        // version missing.
        if (had_previous) (void)::renameat(agent_fd, retired.c_str(), agent_fd, version.c_str());
        return failed;
    }
    // Deleted only once the new folder is in place. A failure here is ignored because the install
    // has already succeeded.
    if (had_previous) (void)remove_tree_at(agent_fd, retired);
    return {};
}

// Does the whole binary install. The URL, version and command are checked before anything is
// created on disk; agent.id, also used as a folder name, was checked by run_managed_acp_install.
Result<ManagedInstallRecord> install_binary(const fs::path& app_data_dir, const RegistryAgent& agent,
                                            const ResolvedDistribution& distribution, const AcpInstallOptions& options,
                                            Reporter& report) {
    if (distribution.archive.size() <= 7 || !distribution.archive.starts_with("https://"))
        return Error("Managed ACP installs only allow HTTPS binary archives.");
    if (!is_plain_component(agent.version))
        return Error(fmt::format("ACP agent version `{}` cannot be used as a folder name", agent.version));
    const fs::path agents = managed_acp_agents_dir(app_data_dir);
    const fs::path install_folder = agents / agent.id / agent.version;
    const fs::path command_path = TRY(managed_command_path(install_folder, distribution.cmd));
    // The command's place is worked out for the final folder, then reused relative to staging.
    // With cmd "./bin/agent" and version "1.2.0", command_path ends in "1.2.0/bin/agent" and
    // command_relative is "bin/agent".
    const fs::path command_relative = command_path.lexically_relative(install_folder);

    // Held until the function returns, so it spans the download, the swap and the manifest write.
    auto lock = TRY(AcpInstallLock::acquire(app_data_dir));
    std::error_code ec;
    fs::create_directories(agents, ec);
    if (ec) return Error(ec.message());
    auto agents_fd = TRY(open_folder_nofollow(agents));
    // EEXIST is normal, since all versions of an agent share this folder. Whatever already has the
    // name still has to open as a folder on the next lines.
    if (::mkdirat(agents_fd.get(), agent.id.c_str(), 0777) != 0 && errno != EEXIST) return errno_error();
    const fs::path agent_folder = agents / agent.id;
    auto agent_fd = TRY(open_folder_nofollow(agent_folder));
    // The registry's id and version are any names up to a file name's length: the working names
    // made from them are cut to fit, keeping the parts that make them unique.
    const std::string staging_name = fit_file_name("." + agent.version, ".partial-" + uuid_v4());
    if (::mkdirat(agent_fd.get(), staging_name.c_str(), 0755) != 0) return errno_error();
    const fs::path staging = agent_folder / staging_name;
    // Removes staging on every return from here on. After a successful swap the name no longer
    // exists, so there is nothing to remove and the result is ignored. It is declared after
    // agent_fd and thus destroyed before it, while the descriptor is still open.
    struct StagingCleanup {
        int folder;
        std::string name;
        ~StagingCleanup() { (void)remove_tree_at(folder, name); }
    } cleanup{agent_fd.get(), staging_name};

    const fs::path downloads = acp_downloads_dir(app_data_dir);
    fs::create_directories(downloads, ec);
    if (ec) return Error(ec.message());
    // The name has no random part, so two installs of the same version would write the same file;
    // the lock above keeps them apart.
    const fs::path download_file = downloads / shorten_file_name(fmt::format("{}-{}.download", agent.id, agent.version));
    report("download", k_starting, 0);
    TRY(download_archive(distribution.archive, download_file, options, report));
    report("extract", k_extracting, 100);
    TRY(unpack(distribution.archive, download_file, staging, command_relative, options.extract));

    // symlink_status does not follow links, so a link counts as present here even if it leads
    // nowhere; make_executable then resolves it and judges its target.
    const fs::path staged_command = staging / command_relative;
    std::error_code missing;
    if (!fs::exists(fs::symlink_status(staged_command, missing)))
        return Error(fmt::format("Managed ACP install finished, but the expected command `{}` was not found inside {}",
                                 distribution.cmd, install_folder.string()));
    // Must come before put_in_place: a command that fails this check then never replaces a working
    // install.
    TRY(make_executable(staged_command, staging));
    TRY(put_in_place(agent_fd.get(), staging_name, agent.version));
    (void)::unlink(download_file.c_str());

    ManagedInstallRecord record;
    record.agentId = agent.id;
    record.name = agent.name;
    record.version = agent.version;
    record.distribution = "binary";
    // The final path is recorded, not the staged one, which ceased to exist with the rename.
    record.command = path_text(command_path);
    record.args = distribution.args;
    record.env = distribution.env;
    record.executablePath = path_text(command_path);
    record.installedAt = now_text();
    record.validatedAt = now_text();
    return upsert_managed_install(app_data_dir, std::move(record));
}

}  // namespace

Result<fs::path> managed_command_path(const fs::path& install_folder, std::string_view cmd) {
    const Error outside(fmt::format("ACP agent command `{}` must lie inside its install folder", cmd));
    // Tested before the stripping below, which would otherwise turn "/usr/bin/x" into "usr/bin/x"
    // and accept it. A slash left after "./" is fine: ".//bin/x" becomes "/bin/x" and then
    // "bin/x".
    if (cmd.starts_with('/')) return outside;
    std::string_view rest = cmd;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    while (rest.starts_with(".\\")) rest.remove_prefix(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    auto components = relative_components(rest);
    if (!components.ok() || components->empty()) return outside;
    fs::path out = install_folder;
    for (const auto& component : *components) out /= component;
    return out;
}

// Resolves both paths, compares them, then opens the target and does the remaining checks and the
// mode change on that one descriptor.
Result<void> make_executable(const fs::path& command_path, const fs::path& install_folder) {
    const Error unreadable(fmt::format("reading metadata for {}", command_path.string()));
    std::error_code ec;
    const fs::path resolved = fs::canonical(command_path, ec);
    if (ec) return Error(ec.message()).context(unreadable.message());
    // The folder is resolved too: if the data folder is itself reached through a link, a resolved
    // command would never appear to lie inside an unresolved root.
    const fs::path root = fs::canonical(install_folder, ec);
    if (ec) return Error(ec.message()).context(unreadable.message());
    // With root "/d/a", a target "/d/ab/tool" gives "../ab/tool" and is refused, where a
    // comparison of text prefixes would have let it pass.
    const fs::path relative = resolved.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return Error("outside the install folder").context(unreadable.message());
    // O_NOFOLLOW refuses a link put at the final name since canonical ran, and O_NONBLOCK keeps
    // the open from waiting on a FIFO.
    int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno_error().context(unreadable.message());
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) return errno_error().context(unreadable.message());
    if (!S_ISREG(st.st_mode)) return Error("not a regular file").context(unreadable.message());
    if (::fchmod(owned.get(), 0755) != 0)
        return errno_error().context(fmt::format("setting executable permissions for {}", command_path.string()));
    return {};
}

// Adds "@version" only when the whole name is made of plain characters. Anything with "@", "=",
// ":" or a further "/" fails that test and is returned untouched, such as "pkg==1.0".
std::string pinned_package(std::string_view package, std::string_view version, DistributionKind kind) {
    if (package.empty() || version.empty()) return std::string(package);
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    };
    std::string_view name = package;
    if (kind == DistributionKind::Npx && name.starts_with('@')) {
        // "@scope/name": the scope's "@" is not a version separator.
        size_t slash = name.find('/');
        // No slash, or "@/name" with an empty scope, is not a scoped name.
        if (slash == std::string_view::npos || slash == 1) return std::string(package);
        if (!std::all_of(name.begin() + 1, name.begin() + long(slash), plain)) return std::string(package);
        name.remove_prefix(slash + 1);
    }
    // For "@scope/pkg" only "pkg" is left to test here, but the result is built from the full
    // package text, so the scope stays.
    if (name.empty() || !std::all_of(name.begin(), name.end(), plain)) return std::string(package);
    return fmt::format("{}@{}", package, version);
}

Result<ManagedInstallRecord> run_managed_acp_install(const fs::path& app_data_dir, std::string_view agent_id,
                                                     const AcpInstallProgressSink& progress,
                                                     const AcpInstallOptions& options) {
    auto registry = TRY(load_acp_registry(app_data_dir, true));
    // The first agent with this id wins. The iterator points into registry, which must stay alive
    // and unchanged until the install is done.
    auto agent = std::find_if(registry.agents.begin(), registry.agents.end(),
                              [&](const RegistryAgent& a) { return a.id == agent_id; });
    if (agent == registry.agents.end()) return Error(fmt::format("ACP registry agent `{}` was not found", agent_id));
    TRY(check_agent_id(agent->id));
    auto distribution = current_platform_distribution(*agent);
    if (!distribution)
        return Error("This ACP agent is not available for the current platform or supported distribution types.");
    Reporter report{progress, agent->id};
    auto record = distribution->kind == DistributionKind::Binary
                      ? TRY(install_binary(app_data_dir, *agent, *distribution, options, report))
                      : TRY(install_package(app_data_dir, *agent, *distribution));
    // Reached only after the record is written, since TRY returns early on any error above.
    report("complete", k_ready, 100);
    return record;
}

}  // namespace halvo
