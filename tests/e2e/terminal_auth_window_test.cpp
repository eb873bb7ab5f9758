// The Terminal Login window of the real program: a login started from the main window opens it at
// 920 x 640, the page's readiness starts the process, and the window closes after a completed
// login but stays open after a failed one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "e2e/window_driver.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using nlohmann::json;

// The size xdotool reports for the window with this exact title, or "" when there is none.
std::string window_geometry(const std::string& title) {
    ProcessSpec spec;
    spec.program = "xdotool";
    spec.args = {"search", "--name", "^" + title + "$", "getwindowgeometry"};
    auto run = run_process(spec, "");
    if (!run.ok() || !run->status.success()) return "";
    auto at = run->standard_output.find("Geometry: ");
    if (at == std::string::npos) return "";
    return run->standard_output.substr(at + 10, run->standard_output.find('\n', at) - at - 10);
}

// Starts a login from the main page and types `code` once the process runs; the login exits
// with that code. Answers the session's final status as the main page saw it.
std::string login_from_main_page(testing::WindowDriver& window, const std::string& code) {
    return window
        .run("const done = arguments[0]; const B = window.HalvoBridge; let id = null;"
             "B.listen('terminal_auth_started', (e) => { const s = e.payload || e;"
             "  if (s.sessionId === id && !s.pending) B.invoke('terminal_auth_input', {sessionId: id, input: '" +
             code +
             "\\n'}); });"
             "B.listen('terminal_auth_finished', (e) => { const s = e.payload || e; if (s.sessionId === id) done(s.status); });"
             "B.invoke('start_terminal_auth', {provider: 'acp', methodId: 'login', origin: 'settings-auth'})"
             "  .then((s) => { id = s.sessionId; }, (e) => done('error ' + e));")
        .get<std::string>();
}

TEST(TerminalLoginWindow, OpensAtItsSizeAndClosesOnlyAfterASuccess) {
    testing::TempDir dir;
    const auto login = dir / "login.sh";
    testing::write_file(login, "#!/bin/sh\nprintf 'Code: '\nread code\nexit \"$code\"\n");
    std::filesystem::permissions(login, std::filesystem::perms::owner_all);
    json config = {{"notesDir", (dir / "vault").string()},
                   {"dbPath", ".halvo/index.db"},
                   {"providers", {{{"kind", "acp"}, {"enabled", true}, {"command", login.string()}}}}};
    std::filesystem::create_directories(dir / "vault");
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json", config.dump());
    testing::WindowDriver window(dir.path(), 23);
    ASSERT_TRUE(window.started());
    const std::string main_handle = window.current_handle();

    EXPECT_EQ(login_from_main_page(window, "0"), "complete");
    EXPECT_TRUE(testing::eventually([&] { return window.handles().size() == 1; })) << "closed after the login";

    EXPECT_EQ(login_from_main_page(window, "1"), "failed");
    ASSERT_TRUE(testing::eventually([&] { return window_geometry("Terminal Login") == "920x640"; }))
        << "geometry: " << window_geometry("Terminal Login");
    ASSERT_EQ(window.handles().size(), 2u) << "a failed login leaves the window open";
    for (const auto& handle : window.handles()) {
        if (handle != main_handle) {
            ASSERT_TRUE(window.switch_to(handle));
        }
    }
    EXPECT_EQ(window.title(), "Terminal Login");
    window.screenshot("terminal-login-failed");
}

}  // namespace
}  // namespace halvo
