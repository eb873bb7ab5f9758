// Restarting into an installed update: every page is closed first so its unload handlers run and
// what it stored reaches the web process, then the run ends with the restart code and run()
// starts the program again from the installed path. Main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace halvo {

class DesktopApp;

// Asks each window's page to close (its unload handlers run) and calls `done` once every page has
// closed or `limit` has passed, whichever comes first.
void close_pages_then(DesktopApp& app, std::chrono::milliseconds limit, std::function<void()> done);

// Notes `executable` as the program to start again, closes the pages (waiting at most 3 s) and
// requests the exit with Shell::k_restart_exit_code.
void restart_into(DesktopApp& app, const std::filesystem::path& executable);

}  // namespace halvo
