// Which build is running: version, profile, source revision, build time and folders, fixed when
// the program is built.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace halvo {

struct BuildInfo {
    std::string version;     // "0.1.0", the application's package version
    std::string profile;     // "release" or "debug"
    std::string gitCommit;   // seven lower-case hexadecimal digits
    bool gitDirty = false;   // uncommitted changes at build time
    std::string builtAt;     // UTC, "2026-04-29T08:15:30Z"
    std::string sourceRoot;  // the source tree on the build machine
    std::string manifestDir; // the desktop application's folder below sourceRoot
};

// The constants of this build.
const BuildInfo& build_info();

// "v{version} | {profile} | {gitCommit}{dirty mark} | {builtAt}"; the dirty mark is "-dirty"
// when gitDirty, else empty.
std::string build_fingerprint(const BuildInfo& info);

// The eight members in order: version, profile, gitCommit, gitDirty, builtAt, sourceRoot,
// manifestDir, fingerprint.
nlohmann::ordered_json to_json(const BuildInfo& info);

class CommandTable;
// get_build_info.
void register_build_info_commands(CommandTable& table);

}  // namespace halvo
