// WebKitWebDriver drives the real program: the page's bridge reaches the shell's own command and
// the answer comes back into the page.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(WebDriver, PageInvokeReachesCommandsAndEventsInTheRealWindow) {
    testing::TempDir dir;
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    // A port of its own per run, so parallel runs on one machine do not meet.
    const int k_port = 20000 + static_cast<int>(::getpid() % 20000);
    pid_t driver = ::fork();
    if (driver == 0) {
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("HALVO_TEST_AUTOMATION", "1", 1);
        std::string port = "--port=" + std::to_string(k_port);
        ::execlp("WebKitWebDriver", "WebKitWebDriver", port.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    httplib::Client client("127.0.0.1", k_port);
    client.set_read_timeout(60, 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!client.Get("/status") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);

    std::string binary = (std::filesystem::path(std::getenv("HALVO_BINARY_DIR")) / "bin" / "halvo").string();
    json capabilities = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
    auto created = client.Post("/session", capabilities.dump(), "application/json");
    ASSERT_TRUE(created);
    auto session = json::parse(created->body)["value"]["sessionId"].get<std::string>();
    std::string base = "/session/" + session;

    EXPECT_EQ(json::parse(client.Get(base + "/title")->body)["value"], "Halvo");
    json script = {{"script", "const done = arguments[0];"
                              "window.HalvoBridge.invoke('open_settings', {tab: 'ai'})"
                              ".then((v) => done('ok ' + JSON.stringify(v)), (e) => done('error ' + e));"},
                   {"args", json::array()}};
    auto answered = client.Post(base + "/execute/async", script.dump(), "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(json::parse(answered->body)["value"], "ok null");
    script["script"] = "const done = arguments[0];"
                       "window.HalvoBridge.invoke('missing_command').then(() => done('ok'), (e) => done('error ' + e));";
    EXPECT_EQ(json::parse(client.Post(base + "/execute/async", script.dump(), "application/json")->body)["value"],
              "error Command missing_command not found");

    // A real command through the dispatcher, and the event it sends back to the page.
    script["script"] = "const done = arguments[0];"
                       "const B = window.HalvoBridge;"
                       "B.listen('config_changed', (payload) => done('event ' + JSON.stringify(payload)));"
                       "B.invoke('get_config').then((c) => B.invoke('set_config', {config: c}))"
                       ".catch((e) => done('error ' + e));";
    EXPECT_EQ(json::parse(client.Post(base + "/execute/async", script.dump(), "application/json")->body)["value"],
              "event {\"event\":\"config_changed\",\"payload\":{}}");
    script["script"] = "const done = arguments[0];"
                       "window.HalvoBridge.invoke('get_config').then((c) => done(c.notesDir), (e) => done('error ' + e));";
    EXPECT_EQ(json::parse(client.Post(base + "/execute/async", script.dump(), "application/json")->body)["value"],
              (dir / "vault").string());

    client.Delete(base);
    ::kill(driver, SIGTERM);
    ::waitpid(driver, nullptr, 0);
}

// The main page as the user first meets it: started against the real back end, rendering a note
// with the lazily loaded bundles from our own scheme, without a single security-policy violation.
TEST(WebDriver, MainPageStartsAndRendersInTheRealWindow) {
    testing::TempDir dir;
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    const int k_port = 20000 + static_cast<int>((::getpid() + 7919) % 20000);
    pid_t driver = ::fork();
    if (driver == 0) {
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("HALVO_TEST_AUTOMATION", "1", 1);
        std::string port = "--port=" + std::to_string(k_port);
        ::execlp("WebKitWebDriver", "WebKitWebDriver", port.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    httplib::Client client("127.0.0.1", k_port);
    client.set_read_timeout(120, 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!client.Get("/status") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::string binary = (std::filesystem::path(std::getenv("HALVO_BINARY_DIR")) / "bin" / "halvo").string();
    json capabilities = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
    auto created = client.Post("/session", capabilities.dump(), "application/json");
    ASSERT_TRUE(created);
    std::string base = "/session/" + json::parse(created->body)["value"]["sessionId"].get<std::string>();
    auto run = [&](const std::string& body) {
        json script = {{"script", body}, {"args", json::array()}};
        auto answered = client.Post(base + "/execute/async", script.dump(), "application/json");
        return answered ? json::parse(answered->body)["value"] : json("no answer");
    };

    // Start-up has run to its last step once no icon placeholder is left.
    EXPECT_EQ(run("const done = arguments[0];"
                  "const check = () => document.querySelector('i[data-halvo-icon]') || !libraryWorkspaceKey ? setTimeout(check, 20)"
                  "  : done(typeof marked + ' ' + typeof DOMPurify + ' ' + libraryWorkspaceKey);"
                  "check();"),
              "object function halvo_library:" + (dir / "vault").string());

    json rendered = run(
        "const done = arguments[0];"
        "const faults = [];"
        "document.addEventListener('securitypolicyviolation', (e) => faults.push(e.violatedDirective + ' ' + e.blockedURI));"
        "document.getElementById('messages').hidden = true;"
        "document.getElementById('note-panel').classList.add('visible');"
        "const note = document.getElementById('note-content');"
        "setMarkdownContent(note, '# Plan\\n\\nSee [[Garden]].\\n\\n```js\\nconst a = 1;\\n```\\n\\n"
        "```mermaid\\ngraph LR\\n  A --> B\\n```\\n');"
        "const check = () => note.querySelector('pre.mermaid svg') && note.querySelector('code[data-highlighted]')"
        "  ? done({faults, wiki: note.querySelector('a.wikilink').textContent,"
        "          keyword: note.querySelector('.hljs-keyword').textContent})"
        "  : setTimeout(check, 20);"
        "check();");
    EXPECT_EQ(rendered, json({{"faults", json::array()}, {"wiki", "Garden"}, {"keyword", "const"}})) << rendered.dump();

    auto shot = client.Get(base + "/screenshot");
    ASSERT_TRUE(shot);
    std::string png = json::parse(shot->body)["value"].get<std::string>();
    EXPECT_GT(png.size(), 1000u);
    std::filesystem::path out = std::filesystem::path(std::getenv("HALVO_BINARY_DIR")) / "test-screenshots";
    std::filesystem::create_directories(out);
    std::string bytes(png.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                 reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
    ASSERT_GT(length, 0);
    bytes.resize(static_cast<size_t>(length) - (png.ends_with("==") ? 2 : png.ends_with("=") ? 1 : 0));
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    testing::write_file(out / "window-main.png", bytes);

    client.Delete(base);
    ::kill(driver, SIGTERM);
    ::waitpid(driver, nullptr, 0);
}

}  // namespace
}  // namespace halvo
