// WebKitWebDriver driving our own program in a window, with a data folder of the test's own.
// The driver process and its session end when the object goes out of scope.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace halvo::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A script's tail that waits inside the page until `condition` (an expression) holds, then
// answers `value` through the script's `done`.
inline std::string then_when(const std::string& condition, const std::string& value) {
    return "const check = () => { try { if (" + condition + ") return done(" + value + "); } catch (e) {} setTimeout(check, 20); };"
           "check();";
}

// A whole script: runs `before`, then waits as then_when does.
inline std::string wait_then(const std::string& condition, const std::string& value, const std::string& before = "") {
    return "const done = arguments[0];" + before + then_when(condition, value);
}

class WindowDriver {
public:
    // Where the program keeps its data and configuration.
    struct Homes {
        std::filesystem::path data;
        std::filesystem::path config;
    };

    // Data under dir/data and configuration under dir/config; a session of the built program is
    // opened at once. `port_offset` keeps the tests of one run on ports of their own.
    WindowDriver(const std::filesystem::path& dir, int port_offset, const Environment& env = {})
        : WindowDriver(Homes{dir / "data", dir / "config"}, port_offset, env) {
        open_session(built_program());
    }

    // The driver alone; sessions are opened with open_session.
    WindowDriver(const Homes& homes, int port_offset, const Environment& env = {}) {
        // Ports below the kernel's ephemeral range (32768 and up), so no server the run binds to
        // "any port" can hold ours; a port still taken (the driver quits, or another server
        // answers) moves the driver to the next candidate.
        for (int attempt = 0; attempt < 8 && m_driver < 0; ++attempt) {
            const int port = 20000 + static_cast<int>((::getpid() + port_offset + attempt * 997) % 12000);
            start_driver(homes, env, port);
        }
    }

    ~WindowDriver() {
        if (m_driver < 0) return;  // never started; kill(-1) would signal every process
        if (!m_session.empty()) m_client->Delete(m_session);
        ::kill(m_driver, SIGTERM);
        ::waitpid(m_driver, nullptr, 0);
        end_group();
    }
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    static std::filesystem::path built_program() {
        return std::filesystem::path(std::getenv("HALVO_BINARY_DIR")) / "bin" / "halvo";
    }

    // Launches `program` with `arguments` in a new session; false when the driver refuses.
    bool open_session(const std::filesystem::path& program, const std::vector<std::string>& arguments = {}) {
        const nlohmann::json capabilities = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", arguments}}}}}}}};
        if (!m_client) return false;
        auto created = m_client->Post("/session", capabilities.dump(), "application/json");
        if (!created || created->status != 200) return false;
        m_session = "/session/" + nlohmann::json::parse(created->body)["value"]["sessionId"].get<std::string>();
        return true;
    }

    bool started() const { return !m_session.empty(); }

    // The processes of `program` in the driver's group: the program it launched, without the
    // helpers that program starts in groups of their own.
    std::vector<pid_t> launched(const std::filesystem::path& program) const {
        std::vector<pid_t> out;
        for (pid_t pid : group_members()) {
            std::error_code error;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) out.push_back(pid);
        }
        return out;
    }

    // Waits until no process of the driver's group but the driver is left: the program and the
    // engine processes it started, which end on their own once it has gone (its storage process
    // writes the pages' storage out first, so ending the group sooner could lose it). False when
    // some are still there after `limit`.
    bool wait_for_program_processes_to_end(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = group_members();
            if (std::all_of(left.begin(), left.end(), [this](pid_t pid) { return pid == m_driver || zombie(pid); })) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Resizes the session's window; false when the driver refuses.
    bool set_window_size(int width, int height) {
        const nlohmann::json body = {{"width", width}, {"height", height}};
        auto answered = m_client->Post(m_session + "/window/rect", body.dump(), "application/json");
        return answered && answered->status == 200;
    }

    // How long a script may run before the driver gives up on it (30 s unless set).
    bool set_script_timeout(std::chrono::milliseconds limit) {
        const nlohmann::json body = {{"script", limit.count()}};
        auto answered = m_client->Post(m_session + "/timeouts", body.dump(), "application/json");
        return answered && answered->status == 200;
    }

    std::string title() {
        return nlohmann::json::parse(m_client->Get(m_session + "/title")->body)["value"].get<std::string>();
    }

    // Runs an asynchronous script (its last argument is the callback) and answers its value.
    nlohmann::json run(const std::string& body) {
        const nlohmann::json script = {{"script", body}, {"args", nlohmann::json::array()}};
        auto answered = m_client->Post(m_session + "/execute/async", script.dump(), "application/json");
        return answered ? nlohmann::json::parse(answered->body)["value"] : nlohmann::json("no answer");
    }

    // The same, run again while a navigation interrupts it (the page it waits for is still loading),
    // for up to 90 s: on a loaded machine the pages before it (set-up, a redirect) take longer than
    // a fixed number of tries.
    nlohmann::json run_across_navigation(const std::string& body) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        nlohmann::json value = run(body);
        while (value.is_object() && value.contains("error") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            value = run(body);
        }
        return value;
    }

    // The handles of the open windows, the session's current one, and a switch to another.
    std::vector<std::string> handles() {
        std::vector<std::string> out;
        if (auto answered = m_client->Get(m_session + "/window/handles")) {
            // Kept in a variable: a range-for does not keep the parsed temporary alive.
            const auto listed = nlohmann::json::parse(answered->body);
            for (const auto& handle : listed["value"]) out.push_back(handle.get<std::string>());
        }
        return out;
    }
    std::string current_handle() {
        auto answered = m_client->Get(m_session + "/window");
        return answered ? nlohmann::json::parse(answered->body)["value"].get<std::string>() : std::string();
    }
    bool switch_to(const std::string& handle) {
        auto answered = m_client->Post(m_session + "/window", nlohmann::json({{"handle", handle}}).dump(), "application/json");
        return answered && answered->status == 200;
    }

    // Presses the keys of `text` one after the other, as the keyboard would; a character of the
    // driver's key range ("\xee\x80\x87" is Enter) presses that key.
    void type(const std::string& text) {
        nlohmann::json actions = nlohmann::json::array();
        for (size_t at = 0; at < text.size();) {
            const auto lead = static_cast<unsigned char>(text[at]);
            const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
            const std::string key = text.substr(at, length);
            at += length;
            actions.push_back({{"type", "keyDown"}, {"value", key}});
            actions.push_back({{"type", "keyUp"}, {"value", key}});
        }
        const nlohmann::json body = {
            {"actions", nlohmann::json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
        m_client->Post(m_session + "/actions", body.dump(), "application/json");
    }

    // Saves the window's screenshot as <build>/test-screenshots/<name>.png.
    // The driver takes it with the window's next frame. A window painting without compositing (no
    // GPU) draws only when something changed, so an idle page gets a throwaway change on every
    // animation frame (an invisible pixel) until the screenshot is taken.
    void screenshot(const std::string& name) {
        run("const done = arguments[0];"
            "const mark = document.createElement('div');"
            "Object.assign(mark.style, {position: 'fixed', left: '0', top: '0', width: '1px', height: '1px', pointerEvents: 'none'});"
            "document.documentElement.appendChild(mark);"
            "let odd = false;"
            "window.__halvoEndShotFrames = () => mark.remove();"
            "const tick = () => {"
            "  if (!mark.isConnected) return;"
            "  odd = !odd;"
            "  mark.style.backgroundColor = odd ? 'rgba(0, 0, 1, 0)' : 'rgba(0, 0, 0, 0)';"
            "  requestAnimationFrame(tick);"
            "};"
            "tick();"
            "done(true);");
        auto shot = m_client->Get(m_session + "/screenshot");
        run("const done = arguments[0]; if (window.__halvoEndShotFrames) window.__halvoEndShotFrames(); done(true);");
        ASSERT_TRUE(shot);
        const std::string png = nlohmann::json::parse(shot->body)["value"].get<std::string>();
        std::string bytes(png.size() / 4 * 3, '\0');
        const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                           reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
        ASSERT_GT(length, 0);
        bytes.resize(static_cast<size_t>(length) - (png.ends_with("==") ? 2 : png.ends_with("=") ? 1 : 0));
        ASSERT_EQ(bytes.substr(1, 3), "PNG");
        const auto out = std::filesystem::path(std::getenv("HALVO_BINARY_DIR")) / "test-screenshots";
        std::filesystem::create_directories(out);
        write_file(out / (name + ".png"), bytes);
    }

private:
    // Starts the driver on `port` and waits until it answers as a driver; on failure the driver
    // is ended and m_driver stays -1.
    void start_driver(const Homes& homes, const Environment& env, int port) {
        const pid_t driver = ::fork();
        if (driver == 0) {
            // A group of its own, so the program it launches (and that program's helpers) can be
            // ended with it: a survivor would hold the test's output open and stall the runner.
            ::setpgid(0, 0);
            ::setenv("XDG_DATA_HOME", homes.data.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", homes.config.c_str(), 1);
            ::setenv("HALVO_TEST_AUTOMATION", "1", 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            const std::string flag = "--port=" + std::to_string(port);
            ::execlp("WebKitWebDriver", "WebKitWebDriver", flag.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(driver, driver);
        using namespace std::chrono_literals;
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_connection_timeout(2, 0);
        client->set_read_timeout(5, 0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(driver, nullptr, WNOHANG) == driver) break;  // it could not listen
            if (auto answered = client->Get("/status"); answered && answered->status == 200) {
                const auto body = nlohmann::json::parse(answered->body, nullptr, false);
                if (body.is_object() && body.contains("value") && body["value"].is_object() && body["value"].contains("ready")) {
                    // Another server may have answered while ours was failing to bind.
                    if (::waitpid(driver, nullptr, WNOHANG) == driver) break;
                    client->set_read_timeout(120, 0);
                    m_client = std::move(client);
                    m_driver = driver;
                    return;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(-driver, SIGKILL);
        ::waitpid(driver, nullptr, 0);
    }

    // The processes of the driver's group, the driver included; none before it started.
    std::vector<pid_t> group_members() const {
        std::vector<pid_t> out;
        if (m_driver < 0) return out;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
            if (pid > 0 && ::getpgid(pid) == m_driver) out.push_back(pid);
        }
        return out;
    }

    // An ended process its parent has not reaped yet.
    static bool zombie(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }

    // Whatever the driver left of its group gets a moment to quit, then is killed.
    void end_group() const {
        using namespace std::chrono_literals;
        ::kill(-m_driver, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (::kill(-m_driver, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ::kill(-m_driver, SIGKILL);
    }

    std::unique_ptr<httplib::Client> m_client;
    pid_t m_driver = -1;
    std::string m_session;
};

}  // namespace halvo::testing
