// A restart into a downloaded update, in the real window: what a page put in local storage just
// before the install is still there when the updated program starts (a note draft relies on it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "support/test_support.h"
#include "updater/update_fixture.h"
#include "window_driver.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::WindowDriver;

int count_lines_with(const std::filesystem::path& file, std::string_view text) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return 0;
    std::string content = testing::read_file(file);
    int count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++count;
    return count;
}

// Pids of processes whose program is `program`.
std::vector<pid_t> processes_of(const std::filesystem::path& program) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0) continue;
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == program) out.push_back(pid);
    }
    return out;
}

constexpr const char* k_started =
    "const done = arguments[0];"
    "const check = () => typeof libraryWorkspaceKey === 'string' && libraryWorkspaceKey ? done('started') : setTimeout(check, 20);"
    "check();";

TEST(UpdateRestart, LocalStorageWrittenJustBeforeTheInstallSurvivesTheRestart) {
    testing::TempDir dir;
    const auto data = dir / "data";
    const auto prefix = dir / "prefix";
    testing::write_file(data / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    std::filesystem::create_directories(dir / "vault");
    const char* build = std::getenv("HALVO_BINARY_DIR");
    ASSERT_NE(build, nullptr);
    ASSERT_EQ(testing::run_shell(std::string("cmake --install '") + build + "' --prefix '" + prefix.string() + "' >/dev/null"), 0);
    const auto program = prefix / "bin" / "halvo";

    testing::SigningKey key(dir / "key");
    testing::UpdateServer server;
    testing::UpdaterEnvironment environment(server.endpoint(), key.public_key());
    std::string package = testing::make_package(dir / "pkg", {{"share/halvo/update-marker", "99.0.0"}});
    server.offer("99.0.0", package, key.sign(package, "version:99.0.0"));

    const auto log = data / "app.halvo.desktop" / "logs" / "halvo-dev.log";
    const WindowDriver::Homes homes{data, data / "config"};
    const testing::Environment dev_log{{"HALVO_DEV_LOG", "1"}};
    {
        WindowDriver driver(homes, 3571, dev_log);
        ASSERT_TRUE(driver.open_session(program));
        ASSERT_EQ(driver.run(k_started), "started");
        EXPECT_EQ(driver.run("const done = arguments[0];"
                             "const B = window.HalvoBridge;"
                             "B.invoke('check_for_desktop_update').then(() => B.invoke('download_desktop_update'))"
                             ".then((s) => done(s.status), (e) => done('error ' + e));"),
                  "ready");
        // The value is written, then the install follows half a second later without waiting.
        EXPECT_EQ(driver.run("const done = arguments[0];"
                             "localStorage.setItem('halvo_restart_probe', 'kept');"
                             "setTimeout(() => { window.HalvoBridge.invoke('install_desktop_update').catch(() => {}); done('sent'); }, 500);"),
                  "sent");
        // Once installed, the source offers nothing newer, as after a real update; the restarted
        // program's own check would otherwise install the same package again on the way out.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(prefix / "share" / "halvo" / "update-marker") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        server.offer("0.0.1", package, key.sign(package, "version:0.0.1"));
        // The updated program starts in the same process and loads its page again.
        deadline = std::chrono::steady_clock::now() + 90s;
        while (count_lines_with(log, "frontend.main_loaded") < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(count_lines_with(log, "frontend.main_loaded"), 2) << testing::read_file(log);
        EXPECT_EQ(testing::read_file(prefix / "share" / "halvo" / "update-marker"), "99.0.0");
        for (pid_t pid : processes_of(program)) ::kill(pid, SIGTERM);
        deadline = std::chrono::steady_clock::now() + 30s;
        while (!processes_of(program).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(processes_of(program).empty()) << "the restarted program did not end on SIGTERM";
    }

    WindowDriver again(homes, 3572, dev_log);
    ASSERT_TRUE(again.open_session(program));
    ASSERT_EQ(again.run(k_started), "started");
    EXPECT_EQ(again.run("arguments[0](localStorage.getItem('halvo_restart_probe'));"), "kept");
}

}  // namespace
}  // namespace halvo
