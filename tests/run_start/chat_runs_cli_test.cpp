// Chat runs end to end: halvo-cli --sidecar with the real halvo-sidecar of this build, against a
// fake OpenAI-compatible provider on 127.0.0.1 and the ACP test agent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "core/process.h"
#include "index/open_database.h"
#include "response_compression/response_compression.h"
#include "runs/runs_fixture.h"
#include "sidecar/sidecar_process.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string openai_text(const std::string& text) {
    json chunk = {{"id", "c1"},
                  {"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
    return "data: " + chunk.dump() + "\n\n";
}
const std::string k_stop = "data: " +
                           json{{"id", "c1"},
                                {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}}
                               .dump() +
                           "\n\ndata: [DONE]\n\n";

ScriptedAnswer answer(std::vector<std::string> texts) {
    ScriptedAnswer out;
    for (auto& text : texts) out.pieces.push_back(openai_text(text));
    out.pieces.push_back(k_stop);
    return out;
}

// One halvo-cli session: commands in, answers and events out.
class CliSession {
public:
    explicit CliSession(const fs::path& data_dir) {
        const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
        ProcessSpec spec;
        spec.program = fs::path(binary_dir ? binary_dir : ".") / "bin" / "halvo-cli";
        spec.args = {"--data-dir", data_dir.string(), "--sidecar"};
        spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stdio::Pipe;
        auto started = Process::spawn(spec);
        if (!started.ok()) throw std::runtime_error(started.error().to_string());
        m_process.emplace(std::move(started).release_value());
        EXPECT_TRUE(wait_event([](const std::string& name, const std::string& payload) {
            return name == "sidecar_status" && payload.find(R"("state":"running")") != std::string::npos;
        }));
    }
    ~CliSession() {
        m_process->close_stdin();
        (void)m_process->wait();
    }

    // The answer line of one command: "ok JSON" or "error TEXT".
    std::string call(const std::string& command, const json& args) {
        EXPECT_TRUE(m_process->write_stdin(command + " " + args.dump() + "\n").ok());
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!pump()) break;
            if (!m_answers.empty()) {
                std::string out = m_answers.front();
                m_answers.erase(m_answers.begin());
                return out;
            }
        }
        return "no answer";
    }
    json call_ok(const std::string& command, const json& args) {
        std::string line = call(command, args);
        EXPECT_TRUE(line.starts_with("ok ")) << line;
        return line.starts_with("ok ") ? json::parse(line.substr(3)) : json();
    }

    // The sidecar lines passed on as `sidecar_message`, parsed, in order.
    std::vector<json> sidecar_messages() const {
        std::vector<json> out;
        for (const auto& [name, payload] : m_events)
            if (name == "sidecar_message") out.push_back(json::parse(json::parse(payload).get<std::string>()));
        return out;
    }

    // Waits (bounded) until an event satisfies `ready`, the events before it included.
    bool wait_event(const std::function<bool(const std::string&, const std::string&)>& ready) {
        size_t seen = 0;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (; seen < m_events.size(); ++seen)
                if (ready(m_events[seen].first, m_events[seen].second)) return true;
            if (!pump()) return false;
        }
        return false;
    }
    bool wait_message(const std::function<bool(const json&)>& ready) {
        return wait_event([&](const std::string& name, const std::string& payload) {
            return name == "sidecar_message" && ready(json::parse(json::parse(payload).get<std::string>()));
        });
    }
    bool wait_run_end(const std::string& run_id) {
        return wait_message([&](const json& line) {
            std::string type = line.value("type", "");
            return line.value("runId", "") == run_id && (type == "done" || type == "error" || type == "auth_required");
        });
    }

private:
    // Reads one more output line; false when the program ended.
    bool pump() {
        auto event = m_process->next_event(1000ms);
        if (!event.ok()) return false;
        if (!*event) return true;
        const auto& e = **event;
        if (e.kind == ProcessEvent::Kind::Exited) return false;
        std::string line = e.line;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (e.kind == ProcessEvent::Kind::StdoutLine) {
            m_answers.push_back(line);
        } else if (line.starts_with("event ")) {
            size_t space = line.find(' ', 6);
            m_events.emplace_back(line.substr(6, space - 6), line.substr(space + 1));
        } else {
            m_log += line + "\n";
        }
        return true;
    }

    std::optional<Process> m_process;
    std::vector<std::string> m_answers;
    std::vector<std::pair<std::string, std::string>> m_events;
    std::string m_log;

public:
    // What the program and the sidecar wrote to standard error besides events.
    const std::string& log() const { return m_log; }
};

std::string text_of(const std::vector<json>& lines, const std::string& run_id) {
    std::string text;
    for (const auto& line : lines)
        if (line.value("runId", "") == run_id && line["type"] == "agent_message" && line["data"]["type"] == "text")
            text += line["data"]["text"];
    return text;
}

class ChatRuns : public ::testing::Test {
protected:
    ChatRuns() {
        fs::create_directories(m_vault);
        auto db = open_database(m_data / "index.db", 8);
        if (!db.ok()) throw std::runtime_error(db.error().to_string());
    }

    void write_config(bool compact = false) {
        HalvoConfig config = default_config();
        config.notesDir = "vault";
        config.dbPath = "index.db";
        config.ui.compactAssistantReplies = compact;
        ProviderConfig openai;
        openai.kind = "openai-api";
        openai.apiKey = "sk-test-secret";
        openai.baseUrl = m_openai.base_url() + "/v1";
        openai.model = "test-model";
        ProviderConfig acp;
        acp.kind = "acp";
        acp.command = "node";
        acp.args = std::vector<std::string>{(source_dir() / "tests/support/acp_test_agent.mjs").string()};
        acp.env = TextMap{{"ACP_TEST_LOG", (m_data / "agent.log").string()}};
        config.providers = {openai, acp};
        ASSERT_OK(write_config_json(config, m_data / ".halvo.json"));
    }

    std::string run_row(const std::string& run_id, const std::string& columns) {
        auto db = open_database(m_data / "index.db", 8);
        return db.ok() ? query_text(*db->handle(), "SELECT " + columns + " FROM ai_runs WHERE run_id='" + run_id + "'")
                       : db.error().to_string();
    }

    TempDir m_dir;
    fs::path m_data = m_dir / "data";
    fs::path m_vault = m_data / "vault";
    FakeProvider m_openai{"/v1/chat/completions"};
};

TEST_F(ChatRuns, AMessageStreamsAndItsSessionCarriesTheHistory) {
    write_config();
    m_openai.script({answer({"Hel", "lo back"}), answer({"Second answer"})});
    CliSession cli(m_data);

    json first = cli.call_ok("send_message", {{"prompt", "Hello"}, {"provider", "openai-api"}});
    ASSERT_EQ(first.size(), 2u);
    std::string run = first["runId"], session = first["halvoSessionId"];
    ASSERT_TRUE(cli.wait_run_end(run));
    EXPECT_EQ(text_of(cli.sidecar_messages(), run), "Hello back");
    EXPECT_EQ(cli.sidecar_messages().back()["type"], "done");
    EXPECT_EQ(run_row(run, "status || '|' || assistant_response || '|' || user_prompt"), "completed|Hello back|Hello");

    json second = cli.call_ok("send_message", {{"prompt", "And then?"}, {"provider", "openai-api"}, {"halvoSessionId", session}});
    EXPECT_EQ(second["halvoSessionId"], session);
    ASSERT_TRUE(cli.wait_run_end(second["runId"]));
    EXPECT_EQ(run_row(second["runId"], "status || '|' || assistant_response"), "completed|Second answer");

    auto requests = m_openai.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json& messages = requests[1]["messages"];
    ASSERT_EQ(messages.size(), 4u) << messages;
    EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", "Hello"}}));
    EXPECT_EQ(messages[2], (json{{"role", "assistant"}, {"content", "Hello back"}}));
    EXPECT_EQ(messages[3]["content"], "And then?");
    EXPECT_EQ(requests[1]["model"], "test-model");

    // Another provider's session starts a new one, without that history.
    std::string line = cli.call("send_message", {{"prompt", "Hi"}, {"provider", "acp"}, {"halvoSessionId", session}});
    ASSERT_TRUE(line.starts_with("ok ")) << line;
    EXPECT_NE(json::parse(line.substr(3))["halvoSessionId"], session);
}

TEST_F(ChatRuns, CompactRepliesAreStoredCompressed) {
    write_config(true);
    const std::string reply = "Sure, in order to build, run make.\nMake sure to save.";
    m_openai.script({answer({reply})});
    CliSession cli(m_data);
    json started = cli.call_ok("send_message", {{"prompt", "How do I build?"}, {"provider", "openai-api"}});
    ASSERT_TRUE(cli.wait_run_end(started["runId"]));
    EXPECT_EQ(text_of(cli.sidecar_messages(), started["runId"]), reply);
    EXPECT_EQ(run_row(started["runId"], "assistant_response"), compress_assistant_reply(reply));
    EXPECT_NE(compress_assistant_reply(reply), reply);
}

TEST_F(ChatRuns, ATaskQuestionSendsTheTaskIndex) {
    write_config();
    m_openai.script({answer({"None are overdue."})});
    CliSession cli(m_data);
    json started = cli.call_ok("send_message", {{"prompt", "Which tasks are overdue?"}, {"provider", "openai-api"}});
    ASSERT_TRUE(cli.wait_run_end(started["runId"]));
    auto requests = m_openai.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string content = requests[0]["messages"].back()["content"];
    EXPECT_TRUE(content.starts_with("## Deterministic Task Index Context\n")) << content;
    EXPECT_TRUE(content.ends_with("\n\nWhich tasks are overdue?")) << content;
}

TEST_F(ChatRuns, AnAbortMidStreamStays) {
    write_config();
    Gate gate;
    ScriptedAnswer stalled = answer({"first piece", "never shown"});
    stalled.gate = &gate;
    stalled.stall_after = 1;
    m_openai.script({stalled, answer({"after the abort"})});
    CliSession cli(m_data);
    json started = cli.call_ok("send_message", {{"prompt", "Tell me a long story"}, {"provider", "openai-api"}});
    std::string run = started["runId"];
    ASSERT_TRUE(cli.wait_message([&](const json& line) { return line.value("runId", "") == run && line["type"] == "agent_message"; }));
    EXPECT_EQ(cli.call("abort_query", {{"runId", run}}), "ok null");
    EXPECT_EQ(run_row(run, "status || '|' || error"), "aborted|User aborted request");
    // The sidecar reads its requests in order: once a later one is answered, it has the abort.
    EXPECT_EQ(cli.call("describe_provider_runtime_states", {{"providerConfigs", json::array()}, {"origin", "after-abort"}}),
              "ok null");
    ASSERT_TRUE(cli.wait_message([](const json& line) { return line.value("origin", "") == "after-abort"; }));
    gate.release();

    // A later run goes through the same sidecar; the aborted one has changed in the meantime or never.
    json next = cli.call_ok("send_message", {{"prompt", "Hello"}, {"provider", "openai-api"}});
    ASSERT_TRUE(cli.wait_run_end(next["runId"]));
    EXPECT_EQ(run_row(next["runId"], "status"), "completed");
    EXPECT_EQ(run_row(run, "status || '|' || error || '|' || ifnull(assistant_response, 'none')"),
              "aborted|User aborted request|none");
    for (const auto& line : cli.sidecar_messages())
        if (line.value("runId", "") == run) EXPECT_NE(line["type"], "done") << line << "\n" << cli.log();
}

TEST_F(ChatRuns, AnAgentSessionIsResumedByTheNextRun) {
    write_config();
    CliSession cli(m_data);
    json first = cli.call_ok("send_message", {{"prompt", "stream"}, {"provider", "acp"}});
    std::string run = first["runId"], session = first["halvoSessionId"];
    ASSERT_TRUE(cli.wait_run_end(run));
    EXPECT_EQ(text_of(cli.sidecar_messages(), run), "Hello from the agent");
    std::string agent_session = run_row(run, "provider_session_id");
    EXPECT_TRUE(agent_session.starts_with("s-")) << agent_session;
    EXPECT_EQ(run_row(run, "status"), "completed");

    json second = cli.call_ok("send_message", {{"prompt", "stream"}, {"provider", "acp"}, {"halvoSessionId", session}});
    EXPECT_EQ(second["halvoSessionId"], session);
    ASSERT_TRUE(cli.wait_run_end(second["runId"]));
    EXPECT_EQ(run_row(second["runId"], "provider_session_id"), agent_session);
    EXPECT_NE(read_file(m_data / "agent.log").find("session/load " + agent_session), std::string::npos)
        << read_file(m_data / "agent.log");
}

TEST_F(ChatRuns, ProviderRuntimeStatesArriveWithTheirOrigin) {
    write_config();
    CliSession cli(m_data);
    json configs = json::array({{{"kind", "openai-api"}, {"enabled", true}, {"apiKey", "sk-1"}}, {{"kind", "claude"}, {"enabled", true}}});
    EXPECT_EQ(cli.call("describe_provider_runtime_states", {{"providerConfigs", configs}, {"origin", "settings-runtime"}}),
              "ok null");
    ASSERT_TRUE(cli.wait_message([](const json& line) { return line["type"] == "provider_runtime_states"; }));
    json states;
    for (const auto& line : cli.sidecar_messages())
        if (line["type"] == "provider_runtime_states") states = line;
    EXPECT_EQ(states["origin"], "settings-runtime");
    ASSERT_EQ(states["states"].size(), 2u);
    EXPECT_EQ(states["states"][0]["kind"], "openai-api");
    EXPECT_EQ(states["states"][0]["configured"], true);
    EXPECT_TRUE(states["states"][1]["available"].is_boolean());

    EXPECT_EQ(cli.call("describe_provider_runtime_states", {{"origin", "x"}}),
              "error invalid args `providerConfigs` for command `describe_provider_runtime_states`: command "
              "describe_provider_runtime_states missing required key providerConfigs");
}

}  // namespace
}  // namespace halvo::testing
