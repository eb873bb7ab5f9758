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

// WebKitWebDriver driving our own binary in a fresh data folder, with its environment.
class WindowDriver {
public:
    // `port_offset` keeps the tests of one run on ports of their own.
    WindowDriver(const std::filesystem::path& data_home, int port_offset, const std::vector<std::pair<std::string, std::string>>& env = {})
        : m_port(20000 + static_cast<int>((::getpid() + port_offset) % 20000)), m_client("127.0.0.1", m_port) {
        m_driver = ::fork();
        if (m_driver == 0) {
            ::setenv("XDG_DATA_HOME", (data_home / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (data_home / "config").c_str(), 1);
            ::setenv("HALVO_TEST_AUTOMATION", "1", 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::string port = "--port=" + std::to_string(m_port);
            ::execlp("WebKitWebDriver", "WebKitWebDriver", port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_client.set_read_timeout(120, 0);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!m_client.Get("/status") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        std::string binary = (std::filesystem::path(std::getenv("HALVO_BINARY_DIR")) / "bin" / "halvo").string();
        json capabilities = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
        auto created = m_client.Post("/session", capabilities.dump(), "application/json");
        if (created) m_base = "/session/" + json::parse(created->body)["value"]["sessionId"].get<std::string>();
    }
    ~WindowDriver() {
        if (!m_base.empty()) m_client.Delete(m_base);
        ::kill(m_driver, SIGTERM);
        ::waitpid(m_driver, nullptr, 0);
    }
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    bool started() const { return !m_base.empty(); }

    std::string title() { return json::parse(m_client.Get(m_base + "/title")->body)["value"].get<std::string>(); }

    // Runs an asynchronous script (its last argument is the callback) and answers its value.
    json run(const std::string& body) {
        json script = {{"script", body}, {"args", json::array()}};
        auto answered = m_client.Post(m_base + "/execute/async", script.dump(), "application/json");
        return answered ? json::parse(answered->body)["value"] : json("no answer");
    }

    // The same, run again while a navigation interrupts it (the page it waits for is still loading).
    json run_across_navigation(const std::string& body) {
        json value;
        for (int attempt = 0; attempt < 100; ++attempt) {
            value = run(body);
            if (!value.is_object() || !value.contains("error")) return value;
            std::this_thread::sleep_for(50ms);
        }
        return value;
    }

    // Saves the window's screenshot as build/test-screenshots/<name>.png.
    void screenshot(const std::string& name) {
        auto shot = m_client.Get(m_base + "/screenshot");
        ASSERT_TRUE(shot);
        std::string png = json::parse(shot->body)["value"].get<std::string>();
        std::string bytes(png.size() / 4 * 3, '\0');
        int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
        ASSERT_GT(length, 0);
        bytes.resize(static_cast<size_t>(length) - (png.ends_with("==") ? 2 : png.ends_with("=") ? 1 : 0));
        ASSERT_EQ(bytes.substr(1, 3), "PNG");
        std::filesystem::path out = std::filesystem::path(std::getenv("HALVO_BINARY_DIR")) / "test-screenshots";
        std::filesystem::create_directories(out);
        testing::write_file(out / (name + ".png"), bytes);
    }

private:
    int m_port;
    httplib::Client m_client;
    pid_t m_driver = -1;
    std::string m_base;
};

// Runs `before`, then waits inside the page until `condition` (an expression) holds and answers
// `value`.
std::string wait_then(const std::string& condition, const std::string& value, const std::string& before = "") {
    return "const done = arguments[0];" + before +
           "const check = () => { try { if (" + condition + ") return done(" + value + "); } catch (e) {} setTimeout(check, 20); };"
           "check();";
}

TEST(WebDriver, PageInvokeReachesCommandsAndEventsInTheRealWindow) {
    testing::TempDir dir;
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    WindowDriver window(dir.path(), 0);
    ASSERT_TRUE(window.started());

    EXPECT_EQ(window.title(), "Halvo");
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "window.HalvoBridge.invoke('open_settings', {tab: 'ai'})"
                         ".then((v) => done('ok ' + JSON.stringify(v)), (e) => done('error ' + e));"),
              "ok null");
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "window.HalvoBridge.invoke('missing_command').then(() => done('ok'), (e) => done('error ' + e));"),
              "error Command missing_command not found");

    // A real command through the dispatcher, and the event it sends back to the page.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "const B = window.HalvoBridge;"
                         "B.listen('config_changed', (payload) => done('event ' + JSON.stringify(payload)));"
                         "B.invoke('get_config').then((c) => B.invoke('set_config', {config: c}))"
                         ".catch((e) => done('error ' + e));"),
              "event {\"event\":\"config_changed\",\"payload\":{}}");
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "window.HalvoBridge.invoke('get_config').then((c) => done(c.notesDir), (e) => done('error ' + e));"),
              (dir / "vault").string());
}

// The main page as the user first meets it: started against the real back end, rendering a note
// with the lazily loaded bundles from our own scheme, without a single security-policy violation.
TEST(WebDriver, MainPageStartsAndRendersInTheRealWindow) {
    testing::TempDir dir;
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + (dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
    WindowDriver window(dir.path(), 7919);
    ASSERT_TRUE(window.started());

    // Start-up has run to its last step once no icon placeholder is left.
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "const check = () => document.querySelector('i[data-halvo-icon]') || !libraryWorkspaceKey"
                         "  || !localStorage.getItem(libraryWorkspaceKey + ':location') ? setTimeout(check, 20)"
                         "  : done(typeof marked + ' ' + typeof DOMPurify + ' ' + libraryWorkspaceKey);"
                         "check();"),
              "object function halvo_library:" + (dir / "vault").string());

    json rendered = window.run(
        "const done = arguments[0];"
        "const faults = [];"
        "document.addEventListener('securitypolicyviolation', (e) => faults.push(e.violatedDirective + ' ' + e.blockedURI));"
        "document.getElementById('messages').hidden = true;"
        "document.getElementById('library-home').hidden = true;"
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
    window.screenshot("window-main");
}

// A new user in a fresh data folder: the window shows the wizard; the folder comes from the
// chooser (answered by the test seam), an OpenAI-compatible provider on 127.0.0.1 and no extras
// are chosen; "Finish Setup" writes the configuration and indexes the notes, and "Open Halvo"
// lands on the main page, which stays.
TEST(WebDriver, FirstRunWizardConfiguresTheVaultAndOpensTheMainWindow) {
    testing::TempDir dir;
    std::filesystem::path vault = dir / "My Notes";
    testing::write_file(vault / "Garden.md", "# Garden\n\nTomatoes and [[Compost]].\n");
    testing::write_file(vault / "Compost.md", "# Compost\n\nTurn weekly.\n");
    testing::write_file(vault / "journal" / "2026-01-05.md", "# 2026-01-05\n\n- [ ] water the garden\n");
    json answers = json::array({vault.string()});
    WindowDriver window(dir.path(), 4567, {{"HALVO_TEST_DIALOG_ANSWERS", answers.dump()}});
    ASSERT_TRUE(window.started());

    const std::string faults_recorder =
        "window.__faults = [];"
        "document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));"
        "window.addEventListener('error', (e) => window.__faults.push('error ' + e.message));";
    EXPECT_EQ(window.run_across_navigation(faults_recorder + wait_then("location.pathname.endsWith('/setup.html') && document.querySelector('svg.halvo-icon')"
                                                     " && !document.getElementById('opt-acp').classList.contains('selected')",
                                                     "document.title")),
              "Halvo Setup");
    window.screenshot("window-setup-0-welcome");

    window.run("const done = arguments[0]; document.getElementById('beta-acknowledge').click();"
               "document.getElementById('welcome-next').click(); document.getElementById('browse-btn').click(); done(null);");
    EXPECT_EQ(window.run(wait_then("document.getElementById('setup-vault-layout-status').textContent.startsWith('Detected')",
                                   "[document.getElementById('notes-dir-input').value,"
                                   " document.getElementById('setup-vault-layout-status').textContent.includes('Existing notes were found.')]")),
              json::array({vault.string(), true}));
    window.screenshot("window-setup-1-notes-folder");

    window.run(
        "const done = arguments[0];"
        "document.getElementById('notes-next-btn').click();"
        "document.getElementById('opt-openai-api').click();"
        "const type = (id, text) => { const el = document.getElementById(id); el.value = text; el.dispatchEvent(new Event('input')); };"
        "type('api-base-url', 'http://127.0.0.1:9/v1'); type('api-key', 'sk-test-key'); type('api-model', 'local-model');"
        "done(null);");
    window.screenshot("window-setup-2-provider");
    EXPECT_EQ(window.run(wait_then("document.getElementById('step-3').classList.contains('active')", "'extras'",
                                   "document.getElementById('setup-btn').click();")),
              "extras");
    window.screenshot("window-setup-3-extras");

    window.run("const done = arguments[0]; document.getElementById('optional-finish-btn').click(); done(null);");
    json summary = window.run(wait_then("!document.getElementById('open-btn').hidden",
                                        "Object.fromEntries([...document.querySelectorAll('.detail-row')].map((r) =>"
                                        " [r.children[0].textContent, r.children[1].textContent]))"));
    window.screenshot("window-setup-4-finish");
    EXPECT_EQ(summary["Notes folder"], vault.string()) << summary.dump();
    EXPECT_EQ(summary["Notes indexed"], "3") << summary.dump();
    EXPECT_EQ(summary["Provider"], "OpenAI-compatible API") << summary.dump();
    EXPECT_EQ(summary["Vault layout"], "Preserve existing") << summary.dump();
    EXPECT_EQ(window.run("const done = arguments[0]; done(window.__faults);"), json::array());

    window.run("const done = arguments[0]; document.getElementById('open-btn').click(); done(null);");
    EXPECT_EQ(window.run_across_navigation(faults_recorder + wait_then("location.pathname.endsWith('/index.html') && typeof libraryWorkspaceKey === 'string'"
                                                     " && libraryWorkspaceKey && !document.querySelector('i[data-halvo-icon]')",
                                                     "libraryWorkspaceKey")),
              "halvo_library:" + vault.string());
    // Still there a moment later: the main page did not send the window back to set-up.
    EXPECT_EQ(window.run("const done = arguments[0]; setTimeout(() => done([location.pathname, window.__faults]), 1500);"),
              json::array({"/index.html", json::array()}));

    auto written = nlohmann::ordered_json::parse(testing::read_file(dir / "data" / "app.halvo.desktop" / ".halvo.json"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + std::min<size_t>(keys.size(), 7)),
              (std::vector<std::string>{"notesDir", "dbPath", "embedding", "providers", "ui", "telegram", "analytics"}));
    EXPECT_EQ(written["notesDir"], vault.string());
    EXPECT_EQ(written["dbPath"], ".halvo/index.db");
    EXPECT_TRUE(written["embedding"].is_null());
    // The chosen provider first; the back end adds its built-in ones after it.
    ASSERT_GE(written["providers"].size(), 1u) << written.dump(2);
    EXPECT_EQ(written["providers"][0]["kind"], "openai-api");
    EXPECT_EQ(written["providers"][0]["baseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(written["providers"][0]["model"], "local-model");
    EXPECT_EQ(written["providers"][0]["enabled"], true);
    const auto& ui = written["ui"];
    EXPECT_EQ(ui["theme"], "default-dark");
    EXPECT_EQ(ui["sidebarVisible"], false);
    EXPECT_EQ(ui["activeProvider"], "openai-api");
    EXPECT_EQ(ui["activeModel"], "local-model");
    EXPECT_EQ(ui["runInTray"], false);
    EXPECT_EQ(ui["launchMinimizedOnLogin"], false);
    EXPECT_EQ(ui["speechTranscriptionMode"], "local_whisper");
    EXPECT_TRUE(ui["speechModel"].is_null());
    EXPECT_EQ(ui["vaultLayoutPreferences"].dump(),
              nlohmann::ordered_json::array({{{"notesDir", vault.string()}, {"mode", "preserve_existing"}, {"dailyNoteFormat", "auto"}}}).dump());
    EXPECT_EQ(written["telegram"]["enabled"], false);
    EXPECT_EQ(written["analytics"]["enabled"], false);
}

// One WebKitWebDriver session on the real program, with its data under `dir`; ended with the
// driver when it goes out of scope.
class RealWindow {
public:
    RealWindow(const std::filesystem::path& dir, int port) {
        driver_ = ::fork();
        if (driver_ == 0) {
            ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
            ::setenv("HALVO_TEST_AUTOMATION", "1", 1);
            std::string flag = "--port=" + std::to_string(port);
            ::execlp("WebKitWebDriver", "WebKitWebDriver", flag.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
        client_->set_read_timeout(120, 0);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!client_->Get("/status") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        std::string binary = (std::filesystem::path(std::getenv("HALVO_BINARY_DIR")) / "bin" / "halvo").string();
        json capabilities = {
            {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
        if (auto created = client_->Post("/session", capabilities.dump(), "application/json")) {
            base_ = "/session/" + json::parse(created->body)["value"]["sessionId"].get<std::string>();
        }
    }
    ~RealWindow() {
        if (!base_.empty()) client_->Delete(base_);
        ::kill(driver_, SIGTERM);
        ::waitpid(driver_, nullptr, 0);
    }
    bool started() const { return !base_.empty(); }
    // Runs an asynchronous script; its first argument is the callback that answers.
    json run(const std::string& body) {
        json script = {{"script", body}, {"args", json::array()}};
        auto answered = client_->Post(base_ + "/execute/async", script.dump(), "application/json");
        return answered ? json::parse(answered->body)["value"] : json("no answer");
    }
    // Presses the keys of `text` one after the other, as the keyboard would.
    void type(const std::string& text) {
        json actions = json::array();
        for (char c : text) {
            actions.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
            actions.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
        }
        json body = {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
        client_->Post(base_ + "/actions", body.dump(), "application/json");
    }

private:
    pid_t driver_ = -1;
    std::unique_ptr<httplib::Client> client_;
    std::string base_;
};

// The note panel on the real notes back end: a fixture note opens, typing autosaves into its
// file, a write from outside meets the conflict banner, and "Overwrite with my draft" wins.
TEST(WebDriver, NoteEditsAutosaveAndWinAConflictInTheRealWindow) {
    testing::TempDir dir;
    auto vault = dir / "vault";
    testing::write_file(vault / "garden.md", "---\ntitle: Garden\n---\n\nSeeds to order.\n");
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\"}");
    RealWindow window(dir.path(), 20000 + static_cast<int>((::getpid() + 15401) % 20000));
    ASSERT_TRUE(window.started());

    const std::string wait_status = "const check = () => document.getElementById('note-save-status').textContent === want"
                                    "  ? done(want) : setTimeout(check, 20);"
                                    "check();";
    json opened = window.run(
        "const done = arguments[0];"
        "window.__faults = [];"
        "document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));"
        "window.addEventListener('unhandledrejection', (e) => window.__faults.push('rejection ' + e.reason));"
        "const start = () => libraryWorkspaceKey ? go() : setTimeout(start, 20);"
        "const go = () => invoke('sync_preserving_files').then(() => invoke('get_page', {title: 'Garden'}))"
        "  .then((detail) => attemptNoteNavigation({pageId: detail.page.id}, {enterEdit: true}))"
        "  .then(() => { const ready = () => noteEditor && document.querySelector('#note-editor-host .cm-content')"
        "    ? (noteEditor.setSelectionRange(noteEditor.getValue().length), done(noteEditor.getValue())) : setTimeout(ready, 20); ready(); },"
        "    (error) => done('error ' + error));"
        "start();");
    EXPECT_EQ(opened, "Seeds to order.\n") << opened.dump();

    window.type("Tomatoes.");
    EXPECT_EQ(window.run("const done = arguments[0]; const want = 'Saved';"
                         "const typed = () => noteEditor.getValue().includes('Tomatoes.') ? wait() : setTimeout(typed, 20);"
                         "const wait = () => { " + wait_status + " }; typed();"),
              "Saved");
    EXPECT_NE(testing::read_file(vault / "garden.md").find("Seeds to order.\nTomatoes."), std::string::npos)
        << testing::read_file(vault / "garden.md");

    testing::write_file(vault / "garden.md", "---\ntitle: Garden\n---\n\nChanged elsewhere.\n");
    window.type(" Mine.");
    EXPECT_EQ(window.run("const done = arguments[0]; const want = 'External change detected'; " + wait_status),
              "External change detected");
    EXPECT_EQ(window.run("const done = arguments[0];"
                         "done(!document.getElementById('note-conflict-banner').hidden && noteEditor.getValue().endsWith(' Mine.'));"),
              true);
    EXPECT_EQ(window.run("const done = arguments[0]; document.getElementById('note-conflict-overwrite-btn').click();"
                         "const want = 'Saved'; " + wait_status),
              "Saved");
    std::string written = testing::read_file(vault / "garden.md");
    EXPECT_NE(written.find("Tomatoes. Mine."), std::string::npos) << written;
    EXPECT_EQ(written.find("Changed elsewhere."), std::string::npos) << written;
    EXPECT_EQ(window.run("const done = arguments[0]; done(window.__faults);"), json::array());
}

TEST(WebDriver, SidebarListsAndSearchesTheVaultThroughTheRealCommands) {
    testing::TempDir dir;
    const auto vault = dir / "vault";
    testing::write_file(dir / "data" / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\","
                        " \"ui\": {\"sidebarVisible\": true, \"sidebarShowCounts\": true}}");
    testing::write_file(vault / "garden.md", "# Garden\n\nRaised beds and tomato seeds for the spring.\n");
    testing::write_file(vault / "people" / "ada.md", "---\ntitle: Ada Lovelace\n---\n\nNotes on the engine.\n");
    testing::write_file(vault / "reading.md", "---\ntitle: Entropy\ntype: concept\n---\n\nHeat and order.\n");
    WindowDriver window(dir.path(), 104729);
    ASSERT_TRUE(window.started());

    // Start-up has restored the workspace; the index is brought up to date through the page's bridge.
    json synced = window.run_across_navigation(
        "const done = arguments[0];"
        "window.__faults = [];"
        "document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));"
        "const check = () => typeof libraryWorkspaceKey === 'undefined' || !libraryWorkspaceKey || !sidebarOpen"
        "  || !localStorage.getItem(libraryWorkspaceKey + ':location') ? setTimeout(check, 20)"
        "  : window.HalvoBridge.invoke('sync').then(() => { refreshSidebarNotesNow(); done('synced'); }, (e) => done('sync failed: ' + e));"
        "check();");
    ASSERT_EQ(synced, "synced");

    json browse = window.run(
        "const done = arguments[0];"
        "const check = () => {"
        "  const other = document.querySelector('.sidebar-group[data-group=\"other\"] .sidebar-note');"
        "  if (!other) return setTimeout(check, 20);"
        "  done({groups: Array.from(document.querySelectorAll('.sidebar-group'), (g) => g.dataset.group + ' ' +"
        "          g.querySelector('.sidebar-group-count').textContent),"
        "        other: other.title});"
        "};"
        "check();");
    EXPECT_EQ(browse, json({{"groups", {"daily-note 0", "person 1", "concept 1", "other 1"}}, {"other", "Garden"}})) << browse.dump();

    json hits = window.run(
        "const done = arguments[0];"
        "const input = document.getElementById('sidebar-search-input');"
        "input.value = 'tomato';"
        "input.dispatchEvent(new Event('input', {bubbles: true}));"
        "const check = () => {"
        "  const hit = document.querySelector('.sidebar-search-result');"
        "  if (!hit) return setTimeout(check, 20);"
        "  done({title: hit.querySelector('.sidebar-search-result-title').textContent,"
        "        passage: hit.querySelector('.sidebar-search-result-passage').textContent,"
        "        faults: window.__faults});"
        "};"
        "check();");
    EXPECT_EQ(hits, json({{"title", "Garden"}, {"passage", "Raised beds and tomato seeds for the spring."}, {"faults", json::array()}}))
        << hits.dump();
}

}  // namespace
}  // namespace halvo
