// The shell's own UI commands, "open_settings" and "close_settings", and the fallback for every
// other name ("Command {} not found"). The command dispatcher takes these bodies over when it
// lands; until then this handler answers the page bridge.
#pragma once

#include "platform/invoke.h"

namespace halvo {

class DesktopApp;

// An InvokeHandler bound to the application, which it reaches through its presence. Runs on
// worker threads.
InvokeHandler shell_command_handler(DesktopApp& app);

}  // namespace halvo
