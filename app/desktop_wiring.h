// Connects the desktop shell to the parts built outside it: the command dispatcher (every page
// call), the emit helper (events to the windows), the managed state with the index connection,
// and set_config's hooks.
#pragma once

namespace halvo {

class DesktopApp;

// Called once by run() after the application object exists and before its shell is built.
void wire_desktop_app(DesktopApp& app);

}  // namespace halvo
