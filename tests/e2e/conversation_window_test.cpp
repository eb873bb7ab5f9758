// The conversation in the real window, on the real back end: questions go through the real sidecar
// to an OpenAI-compatible server on 127.0.0.1 and to the ACP test agent, and the page shows,
// stores and stops their runs as a user sees them. One window session serves every case, in the
// order written: each case starts from where the one before left the window.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "http/local_server.h"
#include "support/test_support.h"
#include "window_suite.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::wait_then;
using testing::WindowDriver;

// An OpenAI-compatible chat server. A question holding "diagram" is answered with code, then the
// rest (a diagram) once the test releases it; one holding "stop" sends a first piece and the rest
// (" late text") only once released; any other gets "Noted." at once.
class FakeProvider {
public:
    FakeProvider() {
        m_server.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            const json body = json::parse(req.body, nullptr, false);
            std::string question;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(body);
                question = last_user_text(body);
            }
            std::vector<std::string> first;
            std::vector<std::string> rest;
            if (question.find("diagram") != std::string::npos) {
                first = {"Here is the plan:\n\n", "```js\nconst a = 1;\n```\n\n"};
                rest = {"```mermaid\ngraph LR\n  A --> B\n```\n"};
            } else if (question.find("stop") != std::string::npos) {
                first = {"Partial answer."};
                rest = {" late text"};
            } else {
                first = {"Noted."};
            }
            res.set_chunked_content_provider("text/event-stream", [this, first, rest, question](size_t, httplib::DataSink& sink) {
                for (const auto& piece : first) send(sink, event(piece));
                if (!rest.empty()) {
                    wait_for_release();
                    for (const auto& piece : rest) send(sink, event(piece));
                }
                send(sink, "data: " + chunk(json::object(), "stop").dump() + "\n\ndata: [DONE]\n\n");
                sink.done();
                std::lock_guard lock(m_mutex);
                m_finished.push_back(question);
                m_changed.notify_all();
                return true;
            });
        });
    }

    std::string base_url() const { return m_server.base_url() + "/v1"; }

    // Lets the answer waiting for it go on.
    void release() {
        std::lock_guard lock(m_mutex);
        ++m_releases;
        m_changed.notify_all();
    }

    // Waits until the answer to the question holding `needle` was written to its end (or found
    // its reader gone).
    bool finished(const std::string& needle) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& question : m_finished)
                if (question.find(needle) != std::string::npos) return true;
            return false;
        });
    }

    // The request whose last user message holds `needle`.
    json request_asking(const std::string& needle) {
        std::lock_guard lock(m_mutex);
        for (const auto& request : m_requests)
            if (last_user_text(request).find(needle) != std::string::npos) return request;
        return nullptr;
    }

private:
    static json chunk(const json& delta, const json& finish) {
        return {{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    }
    // A write to a reader that went away fails; the answer then ends all the same.
    static void send(httplib::DataSink& sink, const std::string& text) { sink.write(text.data(), text.size()); }
    static std::string event(const std::string& text) {
        return "data: " + chunk({{"content", text}}, nullptr).dump() + "\n\n";
    }
    static std::string last_user_text(const json& body) {
        if (!body.is_object() || !body.contains("messages")) return "";
        std::string text;
        for (const auto& message : body["messages"]) {
            if (message.value("role", "") != "user") continue;
            text = message["content"].is_string() ? message["content"].get<std::string>() : message["content"].dump();
        }
        return text;
    }
    void wait_for_release() {
        std::unique_lock lock(m_mutex);
        const int wanted = ++m_waiting;
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_releases >= wanted; });
    }

    testing::LocalServer m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<json> m_requests;
    int m_waiting = 0;
    int m_releases = 0;
    std::vector<std::string> m_finished;
};

// The status of a run's row in the index, read as any other reader of the file would.
std::string run_status(const fs::path& database, const std::string& run_id) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (opened != SQLITE_OK) return "unopened";
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT status FROM ai_runs WHERE run_id = ?1", -1, &raw_statement, nullptr) != SQLITE_OK)
        return "unprepared";
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement, &sqlite3_finalize);
    sqlite3_bind_text(statement.get(), 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return "missing";
    return reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
}

// What the page shows of its conversation: each message's role, run id, text, and whether it
// still streams.
const std::string k_messages =
    "[...document.querySelectorAll('#messages .message:not(#thinking-indicator)')].map((m) => ({"
    "  role: m.classList.contains('user') ? 'user' : 'assistant', runId: m.getAttribute('data-run-id') || '',"
    "  text: (m.querySelector('.bubble') || m).textContent.trim(),"
    "  streaming: Boolean(m.querySelector('.bubble.is-streaming'))}))";

class ConversationWindow : public testing::WindowSuite {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<testing::TempDir>();
        provider = std::make_unique<FakeProvider>();
        fs::create_directories(agent_state());
        const json acp = {{"kind", "acp"}, {"enabled", true}, {"command", "node"},
                          {"args", json::array({(testing::source_dir() / "tests/support/acp_test_agent.mjs").string()})},
                          {"env", {{"ACP_TEST_STATE", agent_state().string()}, {"ACP_TEST_LOG", agent_log().string()},
                                   {"ACP_TEST_GRANT", "good"}}}};
        const json config = {{"notesDir", vault().string()},
                             {"dbPath", ".halvo/index.db"},
                             {"providers", json::array({{{"kind", "openai-api"}, {"apiKey", "sk-test"}, {"baseUrl", provider->base_url()},
                                                         {"model", "m"}, {"enabled", true}},
                                                        acp})},
                             {"ui", {{"activeProvider", "openai-api"}, {"lastSeenChangelogVersion", "0.1.0"}}}};
        write_config(config);
        testing::write_file(vault() / "inbox.md", "---\ntitle: Inbox\n---\n\nSeeds to order.\n");
        testing::write_file(other_vault() / "other.md", "# Other\n");
        window = std::make_unique<WindowDriver>(dir->path(), 31337);
    }
    static void TearDownTestSuite() {
        window.reset();
        provider.reset();
        dir.reset();
    }

    static fs::path vault() { return *dir / "vault"; }
    static fs::path other_vault() { return *dir / "other"; }
    static fs::path agent_state() { return *dir / "agent"; }
    static fs::path agent_log() { return *dir / "agent.log"; }
    static fs::path database() { return app_data() / ".halvo" / "index.db"; }

    // Waits until start-up finished in `notes_dir` and the sidecar answers for the providers;
    // installs a stand-in for the answer-actions row that records its calls.
    static json ready(const fs::path& notes_dir) {
        return window->run_across_navigation(
            "const done = arguments[0];" + testing::k_record_faults +
            "window.__actions = window.__actions || [];"
            "pageHooks.attachAssistantActions = (wrapper, runId, text) => window.__actions.push({runId,"
            "  row: wrapper.getAttribute('data-run-id'), text});"
            "let asked = 0;"
            "const check = () => {"
            "  if (libraryWorkspaceKey !== 'halvo_library:" + notes_dir.string() + "' || document.querySelector('i[data-halvo-icon]'))"
            "    return setTimeout(check, 20);"
            "  if (!getProviderRuntimeState('openai-api')) {"
            "    if (Date.now() - asked > 500) { asked = Date.now(); refreshProviderRuntimeStates().catch(() => {}); }"
            "    return setTimeout(check, 20);"
            "  }"
            "  done(true);"
            "};"
            "check();");
    }

    // Puts a question into the composer, sends it with the send button and waits until the page
    // shows it (or shows why it could not send it).
    static void ask(const std::string& question) {
        const json shown = window->run(
            "const done = arguments[0]; const input = document.getElementById('input');"
            "input.value = " + json(question).dump() + "; input.dispatchEvent(new Event('input', {bubbles: true}));"
            "document.getElementById('send-btn').click();"
            "const banner = document.getElementById('auth-banner');"
            "const check = () => { const m = " + k_messages + ".at(-1);"
            "  if (m && m.role === 'user' && m.text === " + json(question).dump() + " && isRunning) return done('sent');"
            "  if (!banner.hidden) return done('banner: ' + banner.textContent);"
            "  setTimeout(check, 20); };"
            "check();");
        ASSERT_EQ(shown, "sent") << shown.dump();
    }

    // Runs `before`, then sets the notes folder to `notes_dir` as Settings would, and waits until
    // the window started again in it.
    static void switch_vault(const fs::path& notes_dir, const std::string& before) {
        window->run("const done = arguments[0];" + before +
                    "invoke('get_config').then((c) => invoke('set_config', {config: Object.assign({}, c, {notesDir: " +
                    json(notes_dir.string()).dump() + "})})).then(() => done(true), (e) => done('error ' + e));");
        ASSERT_EQ(ready(notes_dir), true);
    }

    static json messages() { return window->run("const done = arguments[0]; done(" + k_messages + ");"); }

    // Waits until no run is in flight and answers the conversation.
    static json settled() { return window->run(wait_then("!isRunning && !document.getElementById('thinking-indicator')", k_messages)); }

    // Screenshots at the two widths the conversation is laid out for, ending at the wider one.
    static void screenshots(const std::string& name) {
        for (const int width : {620, 1200}) {
            ASSERT_TRUE(window->set_window_size(width, 900));
            window->screenshot(name + "-" + std::to_string(width));
        }
    }

    static inline std::unique_ptr<FakeProvider> provider;
};

// A question streams (its first pieces are seen while the rest is held back), is rendered once as
// Markdown with highlighted code and a drawn diagram, the answer-actions row is asked for with its
// run id, and the run's row is "completed".
TEST_F(ConversationWindow, AQuestionStreamsThenRendersCodeAndADiagram) {
    ASSERT_EQ(ready(vault()), true);
    ask("Show me a diagram?");
    const json partial = window->run(wait_then(
        "(() => { const m = " + k_messages + ".filter((m) => m.role === 'assistant');"
        "  return m.length === 1 && m[0].streaming && m[0].text.includes('const a = 1;') && m[0].runId; })()",
        k_messages));
    ASSERT_TRUE(partial.is_array()) << partial.dump();
    const std::string run_id = partial.back()["runId"];
    EXPECT_EQ(partial.back()["text"].get<std::string>().find("mermaid"), std::string::npos) << "the rest is held back";
    window->screenshot("conversation-window-streaming");

    provider->release();
    const json rendered = window->run(wait_then(
        "!isRunning && document.querySelector('#messages .message.assistant .bubble pre.mermaid svg')"
        "  && document.querySelector('#messages .message.assistant .bubble code[data-highlighted]')",
        "{actions: window.__actions, conversation: " + k_messages +
            ", keyword: document.querySelector('#messages .message.assistant .hljs-keyword').textContent}"));
    ASSERT_TRUE(rendered.is_object()) << rendered.dump();
    EXPECT_EQ(rendered["keyword"], "const");
    ASSERT_EQ(rendered["actions"].size(), 1u) << rendered.dump();
    EXPECT_EQ(rendered["actions"][0]["runId"], run_id);
    EXPECT_EQ(rendered["actions"][0]["row"], run_id);
    EXPECT_NE(rendered["actions"][0]["text"].get<std::string>().find("```mermaid"), std::string::npos);
    const json& conversation = rendered["conversation"];
    ASSERT_EQ(conversation.size(), 2u) << conversation.dump();
    EXPECT_EQ(conversation[0]["text"], "Show me a diagram?");
    EXPECT_EQ(conversation[1]["streaming"], false);
    EXPECT_TRUE(testing::eventually([&] { return run_status(database(), run_id) == "completed"; }))
        << run_status(database(), run_id);
    screenshots("conversation-window-answer");
    EXPECT_EQ(faults(), json::array());
}

// After a reload the conversation comes back, and the next question reaches the provider with the
// first turn as its history.
TEST_F(ConversationWindow, AfterAReloadTheNextQuestionCarriesTheHistory) {
    window->run("const done = arguments[0]; done(true); setTimeout(() => location.reload(), 0);");
    ASSERT_EQ(ready(vault()), true);
    const json restored = window->run(wait_then("document.querySelectorAll('#messages .message').length === 2", k_messages));
    ASSERT_TRUE(restored.is_array()) << restored.dump();
    EXPECT_EQ(restored[0]["text"], "Show me a diagram?");

    ask("What did I ask first?");
    const json conversation = settled();
    ASSERT_EQ(conversation.size(), 4u) << conversation.dump();
    EXPECT_EQ(conversation[3]["text"], "Noted.");

    const json request = provider->request_asking("What did I ask first?");
    ASSERT_TRUE(request.is_object());
    std::vector<std::pair<std::string, std::string>> turns;
    for (const auto& message : request["messages"])
        if (message["role"] != "system" && message["content"].is_string()) turns.emplace_back(message["role"], message["content"]);
    ASSERT_GE(turns.size(), 3u) << request.dump();
    EXPECT_EQ(turns[0].first, "user");
    EXPECT_NE(turns[0].second.find("Show me a diagram?"), std::string::npos) << request.dump();
    EXPECT_EQ(turns[1].first, "assistant");
    EXPECT_NE(turns[1].second.find("const a = 1;"), std::string::npos) << request.dump();
    EXPECT_NE(turns.back().second.find("What did I ask first?"), std::string::npos) << request.dump();
    EXPECT_EQ(faults(), json::array());
}

// Stop in the middle of an answer: the row is "aborted", the page keeps what came, and nothing the
// provider sends afterwards shows up, also once the next question was answered.
TEST_F(ConversationWindow, StopMidStreamLeavesTheRunAborted) {
    ask("Please stop soon?");
    const json partial = window->run(wait_then(
        "(() => { const m = " + k_messages + ".at(-1); return m.role === 'assistant' && m.text.includes('Partial answer.') && m.runId; })()",
        k_messages));
    ASSERT_TRUE(partial.is_array()) << partial.dump();
    const std::string run_id = partial.back()["runId"];
    ASSERT_EQ(window->run("const done = arguments[0]; const send = document.getElementById('send-btn');"
                          "const label = send.getAttribute('aria-label'); send.click(); done(label);"),
              "Stop");
    EXPECT_EQ(settled().back()["text"], "Partial answer.");
    EXPECT_TRUE(testing::eventually([&] { return run_status(database(), run_id) == "aborted"; }))
        << run_status(database(), run_id);

    provider->release();
    ASSERT_TRUE(provider->finished("Please stop soon?"));
    ask("Are you still there?");
    const json conversation = settled();
    ASSERT_EQ(conversation.size(), 8u) << conversation.dump();
    EXPECT_EQ(conversation[5]["text"], "Partial answer.");
    EXPECT_EQ(conversation[7]["text"], "Noted.");
    EXPECT_EQ(conversation.dump().find("late text"), std::string::npos) << conversation.dump();
    EXPECT_EQ(run_status(database(), run_id), "aborted");
    EXPECT_EQ(faults(), json::array());
}

// The ACP test agent needs sign-in: the question ends asking for it, the dialog offers the agent's
// methods, Connect with its token method signs in, and the question is then answered exactly once.
// (The terminal method has its own window test.)
TEST_F(ConversationWindow, AnAgentSignInWithConnectAnswersTheQuestionOnce) {
    ASSERT_EQ(window->run("const done = arguments[0]; const select = document.getElementById('library-provider');"
                          "select.value = 'acp'; select.dispatchEvent(new Event('change'));"
                          "const check = () => invoke('get_config').then((c) => c.ui.activeProvider === 'acp' && !select.disabled"
                          "  ? done(true) : setTimeout(check, 20)); check();"),
              true);
    const json methods = window->run(
        "const done = arguments[0]; const input = document.getElementById('input');"
        "input.value = 'Which agent answers?'; input.dispatchEvent(new Event('input', {bubbles: true}));"
        "document.getElementById('send-btn').click();"
        "const check = () => document.getElementById('auth-dialog-backdrop').classList.contains('visible') && !isRunning"
        "  ? done([...document.querySelectorAll('#auth-method-list input[name=auth-method]')].map((r) => r.value))"
        "  : setTimeout(check, 20);"
        "check();");
    ASSERT_EQ(methods, json::array({"token", "login"})) << methods.dump();
    screenshots("conversation-window-sign-in");

    const json answered = window->run(
        "const done = arguments[0];"
        "document.querySelector('#auth-method-list input[value=token]').click();"
        "document.getElementById('auth-dialog-connect').click();"
        "const check = () => { const m = " + k_messages + "; const error = document.getElementById('auth-dialog-error').textContent;"
        "  if (error) return done('dialog error: ' + error);"
        "  m.some((x) => x.text.startsWith('echo:')) && !isRunning ? done(m) : setTimeout(check, 20); };"
        "check();");
    ASSERT_TRUE(answered.is_array()) << answered.dump();
    EXPECT_EQ(answered.back()["text"], "echo: Which agent answers?") << answered.dump();
    EXPECT_EQ(window->run("const done = arguments[0]; done(document.getElementById('auth-dialog-backdrop').classList.contains('visible'));"),
              false);

    // A second run would answer again; the first one is over, so the count is final once the
    // page is idle and the agent logged no further prompt.
    const json conversation = settled();
    int answers = 0;
    for (const auto& message : conversation) answers += message["text"].get<std::string>().starts_with("echo:");
    EXPECT_EQ(answers, 1) << conversation.dump();
    int prompts = 0;
    std::istringstream log(testing::read_file(agent_log()));
    for (std::string line; std::getline(log, line);) prompts += line.starts_with("prompt ");
    EXPECT_EQ(prompts, 1) << testing::read_file(agent_log());
    EXPECT_EQ(faults(), json::array());
}

// A second vault through `set_config`: the window reloads into it with the composer's draft and
// without the first vault's conversation; back in the first vault, its conversation returns and
// the note draft left there at the switch is recovered.
TEST_F(ConversationWindow, ConversationsAndDraftsFollowTheVault) {
    const json opened = window->run(
        "const done = arguments[0];"
        "invoke('get_page', {title: 'Inbox'}).then((detail) => attemptNoteNavigation({pageId: detail.page.id}, {enterEdit: true}))"
        "  .then(() => { const ready = () => noteEditor && document.querySelector('#note-editor-host .cm-content')"
        "    ? done(noteEditor.getValue()) : setTimeout(ready, 20); ready(); }, (error) => done('error ' + error));");
    ASSERT_EQ(opened, "Seeds to order.\n") << opened.dump();
    const size_t asked = messages().size();

    // The edit and the switch happen together, well inside the autosave delay.
    switch_vault(other_vault(), "document.getElementById('input').value = 'a thought for later';"
                                "noteEditor.setSelectionRange(0, 'Seeds'.length); noteEditor.toggleBold();");
    const json moved = window->run(wait_then(
        "document.getElementById('input').value === 'a thought for later'",
        "{conversation: " + k_messages + ", noteOpen: document.getElementById('note-panel').classList.contains('visible'),"
        " first: JSON.parse(localStorage.getItem('halvo_library:" + vault().string() + ":conversations')).conversations.length,"
        " draft: JSON.parse(localStorage.getItem('halvo_library:" + vault().string() + ":note-draft')).body}"));
    ASSERT_TRUE(moved.is_object()) << moved.dump();
    EXPECT_EQ(moved["conversation"], json::array());
    EXPECT_EQ(moved["noteOpen"], false);
    EXPECT_EQ(moved["first"], 1);
    EXPECT_EQ(moved["draft"], "**Seeds** to order.\n");
    EXPECT_EQ(testing::read_file(vault() / "inbox.md"), "---\ntitle: Inbox\n---\n\nSeeds to order.\n") << "nothing saved";

    switch_vault(vault(), "document.getElementById('input').value = '';");
    const json back = window->run(wait_then(
        "noteEditor && noteEditor.getValue().startsWith('**Seeds**')",
        "{conversation: " + k_messages + ".length, status: document.getElementById('note-save-status').textContent}"));
    ASSERT_TRUE(back.is_object()) << back.dump();
    EXPECT_EQ(back["conversation"], asked);
    EXPECT_EQ(back["status"], "Recovered draft");
    EXPECT_EQ(faults(), json::array());
}

}  // namespace
}  // namespace halvo
