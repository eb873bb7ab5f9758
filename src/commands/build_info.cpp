/*
 * Gathers the constants fixed at build time into one shared BuildInfo, and turns that record into
 * a one-line fingerprint and a JSON answer. The command get_build_info reads no inputs and
 * serialises the same object on each call.
 */
#include "commands/build_info.h"

#include "commands/build_info_values.h"
#include "commands/command_table.h"

namespace halvo {

const BuildInfo& build_info() {
    // Made on the first call, with thread-safe initialisation, and kept until the program ends, so
    // callers may hold the reference. The values are positional and must follow the field order of
    // BuildInfo.
    static const BuildInfo info{
        std::string(build_values::k_version),     std::string(build_values::k_profile),
        std::string(build_values::k_git_commit),  build_values::k_git_dirty,
        std::string(build_values::k_built_at),    std::string(build_values::k_source_root),
        std::string(build_values::k_manifest_dir),
    };
    return info;
}

std::string build_fingerprint(const BuildInfo& info) {
    return "v" + info.version + " | " + info.profile + " | " + info.gitCommit + (info.gitDirty ? "-dirty" : "") + " | " +
           info.builtAt;
}

nlohmann::ordered_json to_json(const BuildInfo& info) {
    nlohmann::ordered_json out;
    out["version"] = info.version;
    out["profile"] = info.profile;
    out["gitCommit"] = info.gitCommit;
    out["gitDirty"] = info.gitDirty;
    out["builtAt"] = info.builtAt;
    out["sourceRoot"] = info.sourceRoot;
    out["manifestDir"] = info.manifestDir;
    out["fingerprint"] = build_fingerprint(info);
    return out;
}

void register_build_info_commands(CommandTable& table) {
    table.add("get_build_info", CommandRun::Call,
              [](CommandInputs&) -> Result<nlohmann::ordered_json> { return to_json(build_info()); });
}

}  // namespace halvo
