// `open_trusted_asset`: opens a file of the vault's "assets" folder, named by a page, with the
// desktop's default application once trusted_asset_target accepted it.
#pragma once

namespace halvo {

class CommandTable;

void register_asset_commands(CommandTable& table);

}  // namespace halvo
