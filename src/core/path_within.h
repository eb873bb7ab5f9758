// Whether a path lies within a folder, for the checks that keep reads and writes inside the vault
// (and its assets) and that find the watches below a folder; and whether two paths name the same
// place once written out plainly, for moves that must not move a note onto itself.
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

// True when both paths are equal after lexical normalisation: "a/./b", "a//b" and "a/c/../b" are
// "a/b". Nothing is looked up on disk, so a link and its target differ, and so do "a/b/" and "a/b"
// (the trailing separator stays a component).
inline bool lexically_same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal() == b.lexically_normal();
}

}  // namespace halvo
