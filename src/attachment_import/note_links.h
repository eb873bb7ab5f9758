// Links between attachments and the notes they fed, and the Markdown snapshots that find the notes
// an assistant run created or changed. Each link lives in the attachment's portable record
// (`linkedNotePaths`) and in `attachment_note_links`; linking only ever adds.
//
// Locks: the snapshot walk takes none. Each attachment is changed under its per-hash lock, then
// its row and links under the database lock (one transaction), never the other way round.
// Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "state/app_state.h"

namespace halvo {

struct MarkdownFileSnapshot {
    std::string relativePath;  // a note path
    std::string contentHash;   // SHA-256 of the file's bytes
    bool operator==(const MarkdownFileSnapshot&) const = default;
};

// A note path from `text`: backslashes to '/', trimmed, leading "./" removed; then kept when it
// ends in ".md", is at least 3 bytes long, is not under "_halvo/" and has no ".." component (which
// would reach outside the vault).
std::optional<std::string> normalize_note_path(std::string_view text);

// The note path of `path` inside `vault` (whole components compared); none outside it.
std::optional<std::string> vault_relative_note_path(const std::filesystem::path& vault,
                                                    const std::filesystem::path& path);

// Every note of the vault with the hash of its bytes, sorted by path. Folders named "_halvo" are
// left out; hidden folders are walked; a folder reached again through a link is not walked twice.
// Only regular files up to the note size cap are read (others are left out). An unexaminable vault
// gives an empty list. Errors: "reading {folder}" (a folder that cannot be listed), "reading
// {file}" with the system's text as its cause (read_note_bytes_or_skip).
Result<std::vector<MarkdownFileSnapshot>> snapshot_markdown_tree(const std::filesystem::path& vault);

// The given paths (absolute inside the vault, or relative) that name regular files of the vault,
// as note paths, unique, in byte order.
std::vector<std::string> valid_note_paths(const std::filesystem::path& vault, const std::vector<std::string>& paths);

// The notes of `now` that are missing from `before` or whose hash differs (a later entry of
// `before` wins), in byte order.
std::vector<std::string> changed_note_paths(const std::vector<MarkdownFileSnapshot>& before,
                                            const std::vector<MarkdownFileSnapshot>& now);

// Adds the valid note paths to each attachment in turn (record, row and link table) and answers
// them; without ids or valid paths answers at once, touching nothing. Errors: "database not
// initialized"; "attachment not found: {id}"; the store's and the database's texts. Attachments
// before a failure stay linked.
Result<std::vector<std::string>> link_attachments_to_note_paths(AppState& state, const std::filesystem::path& vault,
                                                                const std::vector<std::string>& attachment_ids,
                                                                const std::vector<std::string>& note_paths);

}  // namespace halvo
