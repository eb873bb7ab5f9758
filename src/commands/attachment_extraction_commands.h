// The extraction commands the pages call: `update_attachment_extraction` (a structured result or
// a status change), `update_attachment_text` (the user's own text as the extraction) and
// `get_attachment_extraction_status` (the latest extraction, null when none).
#pragma once

namespace halvo {

class CommandTable;

void register_attachment_extraction_commands(CommandTable& table);

}  // namespace halvo
