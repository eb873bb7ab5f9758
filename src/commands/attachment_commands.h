// The attachment commands the pages call. So far: `get_notes_dir`, the vault folder as the pages
// key their per-vault storage by.
#pragma once

namespace halvo {

class CommandTable;

void register_attachment_commands(CommandTable& table);

}  // namespace halvo
