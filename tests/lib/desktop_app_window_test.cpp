// The desktop application's own windows and commands in a real shell (run under Xvfb): set-up,
// open_settings and close_settings through the page bridge, and closing the main window while the
// application runs in the tray.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "lib/desktop_app.h"
#include "lib/desktop_shell.h"
#include "lib/setup.h"
#include "lib/shell_commands.h"
#include "lib/tray.h"
#include "platform/main_thread.h"
#include "support/main_loop_pump.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

using testing::pump_until;

// Each test calls start() once to build a full application in its own temporary directory, then
// sends commands with call(). Answers travel from the recording handler to call() through
// m_answers, which both touch only under m_mutex.
class DesktopAppWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_OK(init_gtk()); }

    // The order matters: the vault and configuration exist before the application object is given
    // the directory, the recording handler is in place before the shell is created, and the shell
    // is handed over before setup_app runs.
    void start(bool run_in_tray) {
        std::filesystem::create_directories(m_dir / "vault");  // the claim never creates a missing vault
        testing::write_file(m_dir / "data" / ".halvo.json",
                            "{\"notesDir\": \"" + (m_dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\", "
                            "\"ui\": {\"runInTray\": " + (run_in_tray ? "true" : "false") + "}}");
        m_app = std::make_unique<DesktopApp>(m_dir / "data", std::vector<std::string>{"halvo"});
        // Record every answer the shell's own command handler gives.
        InvokeHandler commands = shell_command_handler(*m_app);
        m_app->invoke_handler = [this, commands](InvokeRequest request, InvokeReply reply) {
            // The name is copied here because the request is moved into the real handler below,
            // while the answer may need the name later.
            std::string command = request.command;
            InvokeReply recorded([this, command, reply](bool ok, std::string text) {
                {
                    // The inner block releases the lock before the page gets its reply. The mutex
                    // is not recursive, so a reply that led back into this recorder would
                    // otherwise deadlock.
                    std::lock_guard lock(m_mutex);
                    m_answers[command] = (ok ? "ok " : "error ") + text;
                }
                if (ok) reply.resolve(text);
                else reply.reject(text);
            });
            commands(std::move(request), recorded);
        };
        auto shell = Shell::create(desktop_shell_options(*m_app, std::chrono::steady_clock::now()));
        ASSERT_OK(shell);
        m_app->set_shell(std::move(shell.value()));
        ASSERT_OK(setup_app(*m_app));
    }

    // Runs a bridge call from the main page and waits for the command's answer.
    std::string call(const std::string& command, const std::string& args_json) {
        {
            // Answers are kept by command name, so an old one must go first. Otherwise the second
            // open_settings call in a test would return the first call's answer at once.
            std::lock_guard lock(m_mutex);
            m_answers.erase(command);
        }
        // The arguments are pasted in as JavaScript source, which is why {tab: 'a&b#c'} works
        // without JSON quoting. The empty catch keeps a refused command from becoming an unhandled
        // rejection; the test reads the refusal from m_answers instead.
        m_app->shell()->find_window("main")->evaluate("window.HalvoBridge.invoke('" + command + "', " + args_json +
                                                      ").catch(() => {});");
        std::string answer;
        // The lock is held only for a single look at the map, so the handler can record an answer
        // between two looks.
        bool answered = pump_until([&] {
            std::lock_guard lock(m_mutex);
            auto it = m_answers.find(command);
            if (it == m_answers.end()) return false;
            answer = it->second;
            return true;
        });
        return answered ? answer : "no answer";
    }

    bool main_page_ready() {
        WebWindow* main = m_app->shell()->find_window("main");
        // The address can already be the right one while the page is still loading, and a bridge
        // call needs the loaded page, so both conditions are checked.
        return pump_until([&] {
            return main->current_url() == "halvo-app://localhost/index.html" && !webkit_web_view_is_loading(main->web_view());
        });
    }

    // The handler inside the application uses m_mutex and m_answers through this fixture. Both are
    // declared after m_app and would be destroyed before it, so the application is ended here
    // first.
    void TearDown() override { m_app.reset(); }

    testing::TempDir m_dir;
    std::unique_ptr<DesktopApp> m_app;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_answers;
};

TEST_F(DesktopAppWindowTest, SettingsWindowOpensOnATabAndClosesThroughCommands) {
    start(false);
    ASSERT_TRUE(main_page_ready());
    EXPECT_EQ(m_app->shell()->find_window("main")->title(), "Halvo");
    EXPECT_TRUE(std::filesystem::exists(m_dir / "vault" / ".halvo" / "owner.lock"));

    EXPECT_EQ(call("open_settings", "{tab: 'a&b#c'}"), "ok null");
    WebWindow* settings = m_app->shell()->find_window("settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->title(), "Halvo Settings");
    ASSERT_TRUE(pump_until([&] { return settings->current_url() == "halvo-app://localhost/settings.html?tab=a&b#c"; }))
        << settings->current_url();

    // An argument of the wrong type is refused by name, whereas leaving the tab out altogether, as
    // in the next call, is accepted.
    EXPECT_EQ(call("open_settings", "{tab: 5}"),
              "error invalid args `tab` for command `open_settings`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(call("open_settings", "{}"), "ok null");
    EXPECT_EQ(call("no_such_command", "{}"), "error Command no_such_command not found");

    EXPECT_EQ(call("close_settings", "{}"), "ok null");
    // The window leaves the shell's list only as the main loop runs, and the settings pointer must
    // not be used from here on.
    ASSERT_TRUE(pump_until([&] { return m_app->shell()->find_window("settings") == nullptr; }));
    // Closing settings when no such window is open still succeeds.
    EXPECT_EQ(call("close_settings", "{}"), "ok null");
    EXPECT_NE(m_app->shell()->find_window("main"), nullptr);
}

TEST_F(DesktopAppWindowTest, ClosingTheMainWindowInTheTrayHidesItUntilQuitting) {
    start(true);
    ASSERT_TRUE(main_page_ready());
    ASSERT_NE(m_app->tray, nullptr);
    EXPECT_EQ(m_app->tray->spec().tooltip, "Halvo");
    WebWindow* main = m_app->shell()->find_window("main");
    main->close();
    ASSERT_TRUE(pump_until([&] { return !main->is_visible(); }));
    EXPECT_EQ(m_app->shell()->find_window("main"), main) << "hidden, not destroyed";

    on_tray_menu_event(*m_app, "tray-open");
    EXPECT_TRUE(main->is_visible());

    // Turning the preference off: the configuration changes first, then the tray follows.
    HalvoConfig config = m_app->config();
    config.ui.runInTray = false;
    m_app->set_config(config);
    apply_tray_setting(*m_app, false);
    EXPECT_EQ(m_app->tray, nullptr);
    // The same close now destroys the window, so the wait looks it up by label and no longer
    // touches the main pointer.
    main->close();
    ASSERT_TRUE(pump_until([&] { return m_app->shell()->find_window("main") == nullptr; }));
}

}  // namespace
}  // namespace halvo
