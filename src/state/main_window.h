// The main window as features reach it without the shell: the desktop application registers one
// as managed state (the command-line tool a stand-in). Absent where there is no window, and then
// nothing is shown.
#pragma once

#include <functional>

#include "core/result.h"

namespace halvo {

struct MainWindowHost {
    // Shows, un-minimises and focuses the main window, creating it when missing; waits for the
    // main thread. Any thread.
    std::function<Result<void>()> show;
};

}  // namespace halvo
