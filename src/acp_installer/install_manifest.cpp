/*
 * Keeps the list of managed agent installs in a JSON file under the app data folder and removes
 * installs again. Reading is strict and turns text into records; writing sorts the records and
 * replaces the whole list. Changes are therefore read, modify, write, and need AcpInstallLock held
 * across all three steps. uninstall_managed_acp_agent takes the lock itself, whereas
 * upsert_managed_install and the plain read and write functions do not.
 */
#include "acp_installer/install_manifest.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp_installer/install_tree.h"
#include "acp_registry/strict_fields.h"
#include "core/json_reader.h"
#include "core/read_file.h"
#include "core/utf8.h"
#include "core/write_atomic.h"

namespace halvo {

namespace fs = std::filesystem;
using namespace strict_fields;

namespace {

// The first field that fails ends the conversion, so no half-filled record gets out.
Result<ManagedInstallRecord> record_from_json(const JsonNode& node) {
    TRY(expect_object(node, "ManagedInstallRecord"));
    ManagedInstallRecord out;
    out.agentId = TRY(required_text(node, "agentId"));
    out.name = TRY(required_text(node, "name"));
    out.version = TRY(required_text(node, "version"));
    out.distribution = TRY(required_text(node, "distribution"));
    out.command = TRY(required_text(node, "command"));
    out.args = TRY(text_list(node, "args"));
    out.env = TRY(text_map(node, "env"));
    out.executablePath = TRY(optional_text(node, "executablePath"));
    out.installedAt = TRY(required_text(node, "installedAt"));
    out.validatedAt = TRY(optional_text(node, "validatedAt"));
    return out;
}

Result<std::vector<ManagedInstallRecord>> manifest_from_text(std::string_view text) {
    auto node = TRY(parse_json_text(text));
    TRY(expect_object(node, "ManagedInstallManifest"));
    std::vector<ManagedInstallRecord> out;
    const JsonNode* installs = TRY(member(node, "installs"));
    // An object without the member, such as {}, is a valid empty manifest; a member of another
    // type is an error with its position.
    if (!installs) return out;
    if (installs->kind != JsonNode::Kind::Array)
        return at(fmt::format("invalid type: {}, expected a sequence", installs->describe()), installs->end);
    // One bad record fails the whole read. Skipping it instead would make the next write drop it
    // from the file.
    for (const auto& element : installs->elements) out.push_back(TRY(record_from_json(element)));
    return out;
}

Result<void> create_acp_folder(const fs::path& app_data_dir) {
    std::error_code ec;
    fs::create_directories(app_data_dir / "acp", ec);
    if (ec) return Error(ec.message());
    return {};
}

}  // namespace

fs::path managed_installs_path(const fs::path& app_data_dir) { return app_data_dir / "acp" / "installs.json"; }
fs::path acp_downloads_dir(const fs::path& app_data_dir) { return app_data_dir / "acp" / "downloads"; }
fs::path managed_acp_agents_dir(const fs::path& app_data_dir) { return app_data_dir / "acp" / "agents"; }

// Blocks until the current holder lets go; there is no timeout. flock belongs to the opened file,
// not to the process, so acquiring again while this process still holds a lock waits as well, and
// on the same thread it never returns.
Result<AcpInstallLock> AcpInstallLock::acquire(const fs::path& app_data_dir) {
    // O_CREAT makes the file but not its parent folders, so they must exist before the open.
    TRY(create_acp_folder(app_data_dir));
    const fs::path path = app_data_dir / "acp" / "installs.lock";
    // O_NOFOLLOW makes the open fail if the lock file's name is a symbolic link, and O_CLOEXEC
    // keeps programs started later from inheriting the descriptor and with it the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error(std::strerror(errno));
    UniqueFd owned(fd);
    // A signal can end the wait without the lock being granted, so EINTR goes round again.
    while (::flock(owned.get(), LOCK_EX) != 0)
        if (errno != EINTR) return Error(std::strerror(errno));
    return AcpInstallLock(std::move(owned));
}

nlohmann::ordered_json to_json(const ManagedInstallRecord& record) {
    // Made as an object from the start, so an empty environment is written as {} and not as null.
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (const auto& [key, value] : record.env) env[key] = value;
    // A list whose elements are all pairs starting with a string becomes a JSON object, and
    // ordered_json keeps the members in the order given here.
    return nlohmann::ordered_json{
        {"agentId", record.agentId},         {"name", record.name},
        {"version", record.version},         {"distribution", record.distribution},
        {"command", record.command},         {"args", record.args},
        {"env", std::move(env)},             {"executablePath", value_or_null(record.executablePath)},
        {"installedAt", record.installedAt}, {"validatedAt", value_or_null(record.validatedAt)},
    };
}

std::string managed_installs_to_text(const std::vector<ManagedInstallRecord>& records) {
    // An explicit array, so that a list without records is written as [] and not as null.
    nlohmann::ordered_json installs = nlohmann::ordered_json::array();
    for (const auto& record : records) installs.push_back(to_json(record));
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    manifest["installs"] = std::move(installs);
    return dump_pretty(manifest);
}

Result<std::vector<ManagedInstallRecord>> read_managed_installs(const fs::path& app_data_dir) {
    const fs::path path = managed_installs_path(app_data_dir);
    std::error_code ec;
    (void)fs::status(path, ec);
    // Before the first install there is no file, which reads as an empty list and not as an error.
    if (ec) return std::vector<ManagedInstallRecord>();
    auto bytes = read_file_bytes(path);
    if (!bytes.ok())
        return std::move(bytes).release_error().context(fmt::format("reading managed ACP installs at {}", path.string()));
    // Checked ahead of the parser, so bad bytes are reported as a reading problem, not a parsing
    // one.
    if (lossy_utf8(*bytes) != *bytes)
        return Error("stream did not contain valid UTF-8")
            .context(fmt::format("reading managed ACP installs at {}", path.string()));
    auto records = manifest_from_text(*bytes);
    if (!records.ok())
        return std::move(records).release_error().context(fmt::format("parsing managed ACP installs at {}", path.string()));
    return records;
}

Result<void> write_managed_installs(const fs::path& app_data_dir, std::vector<ManagedInstallRecord> records) {
    TRY(create_acp_folder(app_data_dir));
    // Stable, so records sharing a name keep their relative order from one write to the next.
    std::stable_sort(records.begin(), records.end(),
                     [](const ManagedInstallRecord& a, const ManagedInstallRecord& b) { return a.name < b.name; });
    return write_atomic(managed_installs_path(app_data_dir), managed_installs_to_text(records));
}

// Takes no lock: the caller has to hold AcpInstallLock, or a change made by another process
// between the read and the write is lost.
Result<ManagedInstallRecord> upsert_managed_install(const fs::path& app_data_dir, ManagedInstallRecord record) {
    auto records = TRY(read_managed_installs(app_data_dir));
    // Removes every record with this id, so the list holds exactly one afterwards. The new one
    // goes to the end and the sort in write_managed_installs puts it in its place.
    std::erase_if(records, [&](const ManagedInstallRecord& r) { return r.agentId == record.agentId; });
    records.push_back(record);
    TRY(write_managed_installs(app_data_dir, std::move(records)));
    return record;
}

// A runner's command is looked up afresh through `search`, while a binary is checked at its
// recorded path, where existing is enough. A binary record without a path, or an unknown
// distribution, is not usable.
bool managed_install_usable(const ManagedInstallRecord& record, CliToolSearch& search) {
    if (record.distribution == "npx" || record.distribution == "uvx") return search.locate(record.command).has_value();
    if (record.distribution == "binary") {
        if (!record.executablePath) return false;
        std::error_code ec;
        (void)fs::status(*record.executablePath, ec);
        return !ec;
    }
    return false;
}

bool managed_install_usable(const ManagedInstallRecord& record) {
    CliToolSearch search;
    return managed_install_usable(record, search);
}

// The id becomes a folder name below the agents folder, so it has to be a single plain component
// before any path is built from it.
Result<void> check_agent_id(std::string_view agent_id) {
    if (!is_plain_component(agent_id)) return Error(fmt::format("ACP agent id `{}` cannot be used as a folder name", agent_id));
    return {};
}

// The record goes first and the files second, both under one lock. If removing the files fails,
// the agent is already off the list, and a repeated call still tries the folder, since erasing an
// absent record is no error. The caller must not hold the lock already.
Result<void> uninstall_managed_acp_agent(const fs::path& app_data_dir, std::string_view agent_id) {
    TRY(check_agent_id(agent_id));
    auto lock = TRY(AcpInstallLock::acquire(app_data_dir));
    auto records = TRY(read_managed_installs(app_data_dir));
    std::erase_if(records, [&](const ManagedInstallRecord& r) { return r.agentId == agent_id; });
    TRY(write_managed_installs(app_data_dir, std::move(records)));
    const fs::path agents = managed_acp_agents_dir(app_data_dir);
    auto removed = [&]() -> Result<void> {
        auto agents_fd = open_folder_nofollow(agents);
        if (!agents_fd.ok()) {
            std::error_code ec;
            // Looks at the name itself without following a link, so a link in place of the agents
            // folder counts as present and the error from opening it is returned.
            if (!fs::exists(fs::symlink_status(agents, ec))) return {};  // nothing was ever unpacked
            return agents_fd.release_error();
        }
        // Works from the opened agents folder and a name, so swapping the folder's path after the
        // open does not redirect the removal.
        return remove_tree_at(agents_fd->get(), agent_id);
    }();
    if (!removed.ok())
        return std::move(removed).release_error().context(
            fmt::format("removing managed ACP install at {}", (agents / std::string(agent_id)).string()));
    return {};
}

}  // namespace halvo
