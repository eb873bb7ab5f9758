// The real program as the desktop's handler of "halvo:" links, for tests and benchmarks under a
// display: a private XDG data and configuration folder whose halvo.desktop (the shipped file with
// the program's path in its Exec line) is the default for x-scheme-handler/halvo, and `gio open`
// of links, with the program's standard error collected in one log.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace halvo::testing {

struct SchemeHandlerSetup {
    std::filesystem::path root;     // the private folders live here
    std::filesystem::path program;  // the desktop program started for links
    std::filesystem::path vault;    // the vault the program's configuration names
    std::filesystem::path log;      // standard error of gio and of the program it starts
};

// The program's data folder under the private XDG data folder.
std::filesystem::path app_data_dir(const SchemeHandlerSetup& setup);

// Writes the desktop file and the program's configuration under `root`, points XDG_DATA_HOME
// and XDG_CONFIG_HOME of this process there, sets HALVO_TEST_AUTOMATION=1 (events echoed on
// standard error) and makes the file the scheme's default with xdg-mime. False when xdg-mime fails.
bool install_scheme_handler(const SchemeHandlerSetup& setup);

// `gio open LINK` with its standard error (and so the started program's) appended to the log;
// gio's exit status.
int gio_open(const SchemeHandlerSetup& setup, const std::string& link);

// The pid in the vault's ownership lock (the running program), or 0.
pid_t vault_owner_pid(const std::filesystem::path& vault);

// How often `needle` occurs in `text`.
size_t count_occurrences(const std::string& text, const std::string& needle);

// Waits until the log holds `count` (or more) events named `event` ("halvo: event {event} ..."),
// polling it; false after 60 s, which leaves a cold start of the program on a loaded machine room.
bool wait_for_events(const SchemeHandlerSetup& setup, const std::string& event, size_t count);

}  // namespace halvo::testing
