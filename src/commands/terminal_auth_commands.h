// The terminal login's commands: start a login (saved or page-given provider), read the session,
// the Terminal Login page's readiness, input, resize, cancel, complete, retry and verify.
#pragma once

namespace halvo {

class CommandTable;

void register_terminal_auth_commands(CommandTable& table);

}  // namespace halvo
