// The one walk over a vault folder and the one rule for what counts as a note, shared by
// synchronisation, layout detection and the file watcher, so the three never disagree on which
// folders are entered or which files are notes.
//
// Plain functions over the file system; any thread may call them, they take no locks.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

// Folders the walk never enters, at any depth (compared by the name's bytes, case-sensitively).
inline constexpr std::array<std::string_view, 5> LAYOUT_SKIP_FOLDERS = {
    "_halvo", "_templates", ".trash", ".git", "assets"};

bool is_skipped_folder_name(std::string_view name);

// A file name is a note's when its extension (the text after the last full stop, for a name whose
// full stop is not its first character) is exactly "md": "Idea.MD" and ".md" are not.
bool is_note_file_name(std::string_view name);
// is_note_file_name of the path's last component.
bool is_note_path(const std::filesystem::path& path);

// A folder as the kernel knows it, so a folder reached again through a link is recognised.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

struct FolderIdentityHash {
    size_t operator()(const FolderIdentity& identity) const noexcept;
};

// The identity of the folder at `path` (links followed); none when it is not a folder or cannot
// be examined.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// What the walk reports. Called on the walking thread, in walk order.
class VaultWalkVisitor {
public:
    virtual ~VaultWalkVisitor() = default;
    // Before `folder` (the start folder included) is listed. True enters it; false leaves it out
    // as if it could not be read; an error ends the whole walk with that error.
    virtual Result<bool> entering_folder(const std::filesystem::path& folder);
    // The same, with the folder's identity, for a visitor that keeps it; by default
    // entering_folder(folder).
    virtual Result<bool> entering_identified_folder(const std::filesystem::path& folder, const FolderIdentity& identity);
    // A path through a link (a link to a folder, or a folder below one) that is not entered, since
    // its folder is entered at another path (or is one the walk came through, or one of `inside`).
    // By default nothing.
    virtual void passed_link(const std::filesystem::path& link, const FolderIdentity& folder);
    // An entry that is a symbolic link to a folder (before the folder is entered or passed) or to
    // nothing at all, with a name the walk does not skip: a folder may come to be reached through
    // it. By default nothing.
    virtual void met_link(const std::filesystem::path& link);
    // Whether a subfolder of this name is left out; by default those of LAYOUT_SKIP_FOLDERS.
    virtual bool skips_folder(std::string_view name);
    // A folder that was entered but cannot be listed: by default it contributes nothing; an error
    // ends the whole walk with that error.
    virtual Result<void> unlisted_folder(const std::filesystem::path& folder);
    // A file whose name is a note's. `regular` is true only for a regular file (links followed):
    // a FIFO, device, socket or dangling link named like a note is reported with false, so a
    // caller can report it, but it is not a note and must never be read as one.
    virtual void note_file(const std::filesystem::path& path, bool regular) = 0;
};

// Walks `folder` depth first: each folder's entries in the byte order of their names (so a
// subfolder's files come at its place in that order), folders the visitor skips (by default those
// named in LAYOUT_SKIP_FOLDERS) not entered, links to folders followed. Each folder (by identity)
// is entered at most once per walk, so folders linking to each other cost one visit each and
// link cycles end. A folder reached by several paths is entered at one of them, the same on every
// run: at its own path when it lies below `folder` without a link on the way (a link to it is not
// entered); otherwise (a folder outside, reached only through links) at the first link path in
// walk order. The folders in `inside` are taken as entered already: they let a walk that starts
// below the vault root know the folders above it. A folder that cannot be examined or listed, and
// an entry that cannot be read, contribute nothing.
// WalkStart::ThroughLink walks the part of a larger walk that starts at a link (or below one): the
// folders in `inside` are then the only ones taken as reached without a link, as they are in the
// larger walk, so a link below `folder` to another folder below it is entered where it comes first.
// A link whose folder is the vault or holds it (the vault's parent, the home folder, `/`) is never
// followed, at any depth: it brings in nothing of the vault's own and would loop over the vault
// (or walk the whole disk). Such a link is written to the diagnostic log, once per path in a
// process. `vault` is the vault's root, for a walk that starts below it or at a link; empty when
// `folder` is the root (WalkStart::Own), or to follow every link (WalkStart::ThroughLink).
// Errors: only those of visitor.entering_folder and visitor.unlisted_folder.
enum class WalkStart { Own, ThroughLink };
Result<void> walk_vault(const std::filesystem::path& folder, VaultWalkVisitor& visitor,
                        std::vector<FolderIdentity> inside = {}, WalkStart start = WalkStart::Own,
                        const std::filesystem::path& vault = {});

// The walks from each of `folders` in turn, as one walk: a folder entered from one is not entered
// again from a later one. Errors as above; the first ends the walk.
Result<void> walk_vault(const std::vector<std::filesystem::path>& folders, VaultWalkVisitor& visitor,
                        std::vector<FolderIdentity> inside, WalkStart start, const std::filesystem::path& vault = {});

// The vault's folder and every folder above it (links in `vault` resolved), nearest first.
std::vector<FolderIdentity> vault_holders(const std::filesystem::path& vault);

}  // namespace halvo
