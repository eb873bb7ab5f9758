// File-system work confined to one folder: the agents' install folders and their unpacking.
//
// Every path below the root is walked one component at a time without following a symbolic
// link, so nothing here creates, replaces, removes or changes anything outside the root, whatever
// links an archive or another process placed inside it. The links it makes are followed only to
// check that they stay inside, never to write through them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

// True for one plain path component: not empty, not "." or "..", no "/" and no NUL byte.
bool is_plain_component(std::string_view text);

// The components of a relative path inside a root: "." dropped, ".." undoing the component
// before it. Error "Invalid file path" for a NUL byte, an absolute name ("/x", "\x", "C:x"),
// or a ".." that would climb above the root. "\" separates like "/". May be empty (the root).
Result<std::vector<std::string>> relative_components(std::string_view name);

// Opens an existing folder; the last component must not be a symbolic link.
// Error: the system's text.
Result<UniqueFd> open_folder_nofollow(const std::filesystem::path& folder);

// Removes `name` inside `parent` and everything in it, never following a symbolic link (a link is
// removed as a link). Success when it does not exist. Error: the system's text.
Result<void> remove_tree_at(int parent_fd, std::string_view name);

// Writes entries below a root folder. Files get 0755 when any execute bit was asked for and
// 0644 otherwise; folders 0755: no set-id, sticky or group/other write bits ever.
class InstallTree {
public:
    // The root must exist. `max_bytes` caps the bytes written through this object.
    static Result<InstallTree> open(const std::filesystem::path& root, uint64_t max_bytes);

    // Creates the folder and its missing parents.
    Result<void> make_folder(const std::vector<std::string>& components);

    // Creates or replaces a regular file; `fill` is called with a writer until it returns.
    // Error "Symlink is not inherently safe" when the name or a folder on the way is a link.
    using Writer = std::function<Result<void>(std::string_view bytes)>;
    Result<void> write_file(const std::vector<std::string>& components, mode_t requested_mode,
                            const std::function<Result<void>(const Writer&)>& fill);

    // A symbolic link whose target, taken from the link's folder and followed through the links
    // already made, stays inside the root; a name that does not exist yet counts as a folder.
    // Errors "Invalid symlink target path" (absolute, empty, NUL, or climbing out); when it leaves
    // only through other links, that error under "symlink `{name}` -> `{target}` leads outside
    // the install folder" ("... loops through other links" when they loop); the link is removed.
    Result<void> make_symlink(const std::vector<std::string>& components, std::string_view target);

    // A hard link to a regular file already written inside the root.
    Result<void> make_hard_link(const std::vector<std::string>& components, const std::vector<std::string>& target);

    // Follows every link made through this object again, in the tree as it now stands: a later
    // link can change where an earlier one leads (a name it passes through becomes a link, or a
    // link it passes through is replaced). Call once everything is written. Errors: those of
    // make_symlink for the first link that leaves (left in place: the caller removes the folder).
    Result<void> check_links() const;

private:
    InstallTree(UniqueFd root, uint64_t max_bytes) : m_root(std::move(root)), m_max_bytes(max_bytes) {}
    // The folder holding the last component, created when missing.
    Result<UniqueFd> open_parent(const std::vector<std::string>& components);

    UniqueFd m_root;
    uint64_t m_max_bytes = 0;
    uint64_t m_written = 0;
    std::vector<std::vector<std::string>> m_links;  // every link made, in order
};

}  // namespace halvo
