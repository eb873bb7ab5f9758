// The vault layout command: `get_vault_layout_status`.
#pragma once

namespace halvo {

class CommandTable;

void register_layout_commands(CommandTable& table);

}  // namespace halvo
