// Whether a path lies within a folder, for the checks that keep reads and writes inside the vault
// (and its assets) and that find the watches below a folder.
#pragma once

#include <filesystem>

namespace halvo {

// True when `path` is `folder` or lies below it, compared component by component: "/v/assets"
// lies within "/v", "/v2/assets" does not. Nothing is resolved or normalised, so callers compare
// canonical paths (or paths built the same way).
inline bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace halvo
