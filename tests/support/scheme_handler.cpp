/*
 * Sets up a private desktop environment, opens links in it and watches the outcome through files.
 * install_scheme_handler comes first, since gio_open's child inherits the variables it sets. What
 * gio and the program print as errors gathers in the setup's log, which wait_for_events reads
 * again and again.
 */
#include "support/scheme_handler.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/test_support.h"

namespace halvo::testing {

namespace fs = std::filesystem;

fs::path app_data_dir(const SchemeHandlerSetup& setup) { return setup.root / "xdg-data" / "app.halvo.desktop"; }

bool install_scheme_handler(const SchemeHandlerSetup& setup) {
    const fs::path data_home = setup.root / "xdg-data";
    const fs::path config_home = setup.root / "xdg-config";
    fs::create_directories(setup.vault);
    fs::create_directories(config_home);
    write_file(app_data_dir(setup) / ".halvo.json",
               "{\"notesDir\": \"" + setup.vault.string() + "\", \"dbPath\": \".halvo/index.db\"}");
    std::string desktop = read_file(source_dir() / "app" / "halvo.desktop");
    size_t exec = desktop.find("Exec=halvo ");
    if (exec == std::string::npos) return false;
    // Replaces 10 characters, leaving the matched trailing space, so the line's arguments survive:
    // "Exec=halvo X" becomes "Exec=/path/to/program X".
    desktop.replace(exec, 10, "Exec=" + setup.program.string());
    write_file(data_home / "applications" / "halvo.desktop", desktop);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    ::setenv("HALVO_TEST_AUTOMATION", "1", 1);
    // Runs after the setenv calls because xdg-mime inherits them and so records the default in the
    // private configuration folder.
    return std::system("xdg-mime default halvo.desktop x-scheme-handler/halvo") == 0;
}

int gio_open(const SchemeHandlerSetup& setup, const std::string& link) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Appending keeps the output of earlier opens. O_CLOEXEC drops only this descriptor at
        // exec; the dup2 copy on standard error stays open.
        int log = ::open(setup.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(126);
        ::execlp("gio", "gio", "open", link.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t vault_owner_pid(const fs::path& vault) {
    std::string text = read_file(vault / ".halvo" / "owner.lock");
    size_t at = text.find("\"pid\":");
    // Skips the 6 characters of the key; atoi passes over blanks and stops at the first non-digit,
    // so `"pid": 412,` gives 412.
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
}

size_t count_occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool wait_for_events(const SchemeHandlerSetup& setup, const std::string& event, size_t count) {
    // The closing space keeps an event "open" from matching "opened". Counting covers the whole
    // log, so to await a new event, pass the earlier total plus one.
    const std::string needle = "halvo: event " + event + " ";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_occurrences(read_file(setup.log), needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace halvo::testing
