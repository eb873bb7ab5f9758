// The commands that link attachments to notes: `snapshot_markdown_files` (every note's content
// hash, taken before an assistant run), `link_attachments_to_notes` (named notes) and
// `link_attachments_to_changed_notes` (the notes created or changed since a snapshot).
#pragma once

#include <vector>

#include "attachment_import/note_links.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

class CommandTable;

// A snapshot from a page: an array whose entries are objects with `relativePath` and
// `contentHash` (other keys ignored) or arrays of exactly those two strings. Errors: "invalid
// type: ..., expected a sequence", "missing field `{key}`", "invalid type: ..., expected struct
// MarkdownFileSnapshot", "invalid length {n}, expected struct MarkdownFileSnapshot with 2 elements".
Result<std::vector<MarkdownFileSnapshot>> markdown_snapshot_from_json(const JsonNode& node);

void register_attachment_link_commands(CommandTable& table);

}  // namespace halvo
