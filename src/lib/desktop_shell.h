// The shell's options for the desktop application: its pages from the embedded table under the
// security policy, vault files through "asset", the page bridge to the application's commands,
// the capability check, the navigation guard and the lifecycle hooks.
#pragma once

#include <chrono>

#include "platform/shell.h"

namespace halvo {

class DesktopApp;

// `started`: when the process started (the first-paint report measures from it). With
// HALVO_TEST_AUTOMATION=1 the web views accept automation and pages report their first paint on
// standard error. The application must outlive the shell.
ShellOptions desktop_shell_options(DesktopApp& app, std::chrono::steady_clock::time_point started);

}  // namespace halvo
