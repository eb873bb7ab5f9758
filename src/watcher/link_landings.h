// Where a symbolic link's way to its target passes: the places whose change can make the link
// lead somewhere else, so that the file watcher can watch them.
//
// A plain function over the file system; any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvo {

// An entry `name` looked up in the existing folder `folder` (its path with links resolved).
struct LinkLanding {
    std::filesystem::path folder;
    std::string name;
    bool operator==(const LinkLanding&) const = default;
};

// Each entry the system looks up to follow `link` to its end, in order: for a link to a/b/c,
// a in its folder, b in a, c in b, and so on through links on the way (their own targets
// followed, at most 40 of them, as the system does). It stops at the first entry that is missing
// or is not a folder nor a link. Creating, removing, moving or replacing any of these entries
// changes where the link leads; nothing else does. Empty when `link` is no link.
std::vector<LinkLanding> link_landings(const std::filesystem::path& link);

}  // namespace halvo
