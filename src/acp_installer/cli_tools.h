// Which distribution of a registry agent this build can use, whether the package runner it
// needs is on the machine, and where a command-line tool lives.
//
// Nothing here touches the network or the application's files. Tool searches read the file
// system and may start the user's login shell (at most 5 s each, no input, killed with its
// process group when late). No state is shared: any thread may call.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp_registry/registry_records.h"

namespace halvo {

// The registry's key for this build's platform; the only key a binary is looked up under.
#if defined(__aarch64__)
inline constexpr std::string_view k_platform_key = "linux-aarch64";
#else
inline constexpr std::string_view k_platform_key = "linux-x86_64";
#endif

enum class DistributionKind { Binary, Npx, Uvx };

// "binary", "npx", "uvx".
std::string_view distribution_kind_name(DistributionKind kind);

// The usable distribution of one agent, copied out of the registry record.
struct ResolvedDistribution {
    DistributionKind kind = DistributionKind::Binary;
    std::string platform_key;  // binary only
    std::string archive;       // binary only
    std::string cmd;           // binary only
    std::string package;       // npx and uvx only
    std::vector<std::string> args;
    RegistryTextMap env;
};

// The archive for k_platform_key, else the npx package, else the uvx package, else none.
std::optional<ResolvedDistribution> current_platform_distribution(const RegistryAgent& agent);

// Searches for tools, remembering each answer for the object's lifetime, so a caller that checks
// many agents searches once per tool. One object per thread.
class CliToolSearch {
public:
    // The path where the tool was found, as text (invalid UTF-8 replaced by U+FFFD), or none:
    //   1. a name with a "/" is a path: answered as given when it exists, else none at once;
    //   2. each folder of PATH in order (an empty entry means the current folder);
    //   3. the user's login shell ($SHELL when absolute, else the account's shell, else /bin/sh)
    //      run as `SHELL -lc 'command -v -- "$1"' _ NAME`, then with -ic: the first non-blank
    //      line of a run that exits 0 with valid UTF-8 output, trimmed, taken as it is;
    //   4. with HOME set: HOME/.asdf/shims/NAME, HOME/.volta/bin/NAME, HOME/.fnm/current/bin/NAME;
    //   5. find_in_version_dirs on HOME/.nvm/versions/node, then HOME/.local/share/mise/installs/node.
    // "Exists" follows symbolic links and accepts any kind of file.
    std::optional<std::string> locate(std::string_view name);

private:
    std::map<std::string, std::optional<std::string>, std::less<>> m_found;
};

// A single search (no memory).
std::optional<std::string> locate_cli_tool(std::string_view name);

// FOLDER/E/bin/NAME for the entry E whose name is the greatest version, comparing runs of digits
// as numbers (18.0.0 over 9.1.0) and other text byte by byte; none when nothing exists.
std::optional<std::string> find_in_version_dirs(const std::filesystem::path& folder, std::string_view name);

// Compares two version folder names as find_in_version_dirs does: <0, 0 or >0.
int compare_version_names(std::string_view a, std::string_view b);

// None when the distribution can run as far as runners go; else the text telling the user what
// to install: "Node.js is required because this ACP agent is distributed through npx." or
// "uv is required because this ACP agent is distributed through uvx.".
std::optional<std::string> require_package_runner(const ResolvedDistribution& distribution, CliToolSearch& search);
std::optional<std::string> require_package_runner(const ResolvedDistribution& distribution);

}  // namespace halvo
