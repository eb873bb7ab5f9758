// The real program under Xvfb: the main window, a second launch for the same data folder, a
// second data folder naming the same vault, a screenshot, and a clean exit on SIGTERM that ends
// the web process too.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::filesystem::path program() {
    const char* dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "bin" / "halvo";
}

// Polls the condition every 20 ms for up to `limit`; a cold start on a loaded 2-core machine needs
// tens of seconds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

struct Launch {
    pid_t pid = -1;
    std::filesystem::path stderr_path;

    Launch(const std::filesystem::path& xdg_data, const std::filesystem::path& stderr_file) : stderr_path(stderr_file) {
        pid = ::fork();
        if (pid == 0) {
            FILE* err = std::fopen(stderr_file.c_str(), "w");
            ::dup2(::fileno(err), 2);
            ::setenv("XDG_DATA_HOME", xdg_data.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (xdg_data / "config").c_str(), 1);
            ::setenv("HALVO_TEST_AUTOMATION", "1", 1);
            ::setenv("HALVO_DEV_LOG", "0", 1);
            std::string path = program().string();
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    std::string err() const { return testing::read_file(stderr_path); }
    // The exit status, or -1 when it has not ended within the limit.
    int wait_exit(std::chrono::milliseconds limit = 60s) {
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool alive() const { return pid > 0 && ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    ~Launch() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The web processes the program started: its children running WebKitWebProcess.
std::vector<pid_t> web_processes_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string stat = testing::read_file(std::filesystem::path("/proc") / entry->d_name / "stat");
        size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        // After the name: the state, then the parent's pid.
        if (std::atoi(stat.c_str() + name_end + 4) != parent) continue;
        std::string command = testing::read_file(std::filesystem::path("/proc") / entry->d_name / "cmdline");
        if (command.find("WebKitWebProcess") != std::string::npos) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Whether the process still runs (or is stopped): one that ended is gone or waits to be reaped.
bool process_alive(pid_t pid) {
    std::string stat = testing::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    char state = stat[name_end + 2];
    return state != 'Z' && state != 'X';
}

void write_config(const std::filesystem::path& xdg_data, const std::filesystem::path& vault) {
    testing::write_file(xdg_data / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\"}");
}

TEST(HalvoApp, WindowSecondLaunchSharedVaultAndScreenshot) {
    TempDir dir;
    auto vault = dir / "vault";
    std::filesystem::create_directories(vault);  // the claim never creates a missing vault
    auto first_data = dir / "first";
    write_config(first_data, vault);

    Launch first(first_data, dir / "first.err");
    ASSERT_TRUE(eventually([&] { return first.err().find("main page painted") != std::string::npos; })) << first.err();
    // The program's own windows, in a fixed order: a display shared with other tests (ctest -j on
    // one X server) has their windows titled Halvo too, and the search lists them in stacking order.
    const std::string own_windows = "xdotool search --all --pid " + std::to_string(first.pid) + " --name '^Halvo$' | sort";
    std::string windows = run_capture(own_windows);
    EXPECT_FALSE(windows.empty()) << "no window titled Halvo";
    EXPECT_TRUE(std::filesystem::exists(vault / ".halvo" / "owner.lock"));

    // The same data folder: hands over to the running process and ends with 0.
    Launch again(first_data, dir / "again.err");
    EXPECT_EQ(again.wait_exit(), 0) << again.err();
    EXPECT_TRUE(first.alive());
    EXPECT_EQ(run_capture(own_windows), windows);

    // Another data folder whose configuration names the same vault is refused.
    auto other_data = dir / "other";
    write_config(other_data, vault);
    Launch other(other_data, dir / "other.err");
    EXPECT_EQ(other.wait_exit(), 1);
    EXPECT_NE(other.err().find("Failed to start Halvo because the vault is in use: vault is already owned by another "
                               "Halvo process ({\"owner\":\"desktop\",\"pid\":" + std::to_string(first.pid)),
              std::string::npos)
        << other.err();
    EXPECT_TRUE(first.alive());

    auto shot = dir / "shot.png";
    ASSERT_EQ(std::system(("import -window root " + shot.string()).c_str()), 0);
    std::string colours = run_capture("convert " + shot.string() + " -format %k info:");
    EXPECT_GT(std::atoi(colours.c_str()), 1) << "screenshot is a single colour";
    if (const char* keep = std::getenv("HALVO_SCREENSHOT_DIR")) {
        std::filesystem::copy_file(shot, std::filesystem::path(keep) / "halvo-window.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(vault / ".halvo" / "owner.lock"));
}

// A configuration written by hand (or left by an earlier install) over an index with no note yet:
// the vault's notes are indexed at start, not at the first file that changes.
TEST(HalvoApp, AVaultConfiguredByHandIsIndexedAtStart) {
    TempDir dir;
    auto vault = dir / "vault";
    testing::write_file(vault / "garden.md", "# Garden\n\nTomatoes.\n");
    testing::write_file(vault / "people" / "ada.md", "# Ada\n");
    auto data = dir / "data";
    write_config(data, vault);
    const std::string count = "sqlite3 -readonly '" + (data / "app.halvo.desktop" / ".halvo" / "index.db").string() +
                              "' 'SELECT count(*) FROM files' 2>/dev/null";

    Launch app(data, dir / "app.err");
    ASSERT_TRUE(eventually([&] { return app.err().find("main page painted") != std::string::npos; })) << app.err();
    EXPECT_TRUE(eventually([&] { return run_capture(count) == "2\n"; })) << run_capture(count) << app.err();
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
}

// A page whose script never yields never reads that its view closed: its web process spun on after
// the program ended. A stopped process stands in for it; quitting ends it.
TEST(HalvoApp, QuitEndsAWebProcessThatNoLongerAnswers) {
    TempDir dir;
    auto vault = dir / "vault";
    std::filesystem::create_directories(vault);
    auto data = dir / "data";
    write_config(data, vault);

    Launch app(data, dir / "app.err");
    ASSERT_TRUE(eventually([&] { return app.err().find("main page painted") != std::string::npos; })) << app.err();
    std::vector<pid_t> pages = web_processes_of(app.pid);
    ASSERT_FALSE(pages.empty()) << "no web process under the program";
    for (pid_t page : pages) ASSERT_EQ(::kill(page, SIGSTOP), 0);

    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
    for (pid_t page : pages) {
        EXPECT_TRUE(eventually([&] { return !process_alive(page); }, 10s)) << "web process " << page << " outlived the program";
        if (process_alive(page)) ::kill(page, SIGKILL);
    }
}

}  // namespace
}  // namespace halvo
