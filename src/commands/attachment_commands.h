// The attachment commands the pages call: `import_attachment` (a file by path),
// `import_attachment_bytes` (bytes the page holds, through a temporary file),
// `search_attachments` and `get_notes_dir` (the vault folder, which the pages also key their
// per-vault storage by).
#pragma once

namespace halvo {

class CommandTable;

void register_attachment_commands(CommandTable& table);

}  // namespace halvo
