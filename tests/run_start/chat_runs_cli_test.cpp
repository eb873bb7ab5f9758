// Chat runs end to end: halvo-cli --sidecar with the real halvo-sidecar of this build, against a
// fake OpenAI-compatible provider on 127.0.0.1 and the ACP test agent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/evp.h>

#include "attachment_store/portable_store.h"
#include "attachments/attachment_rows.h"
#include "config/config_file.h"
#include "core/process.h"
#include "image_fixtures.h"
#include "index/open_database.h"
#include "response_compression/response_compression.h"
#include "runs/runs_fixture.h"
#include "run_start/cli_session.h"
#include "sidecar/sidecar_process.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own data directory with a vault, an index database and a fake provider. The
// tests write the configuration before they create a CliSession on that directory, then start runs
// through it and look at three places: the messages from the sidecar, the run's row in the
// database and the requests the fake provider received.
class ChatRuns : public ::testing::Test {
protected:
    ChatRuns() {
        fs::create_directories(m_vault);
        auto db = open_database(m_data / "index.db", 8);
        // ASSERT macros cannot be used in a constructor, so a failure to open is thrown. The
        // connection itself closes when the constructor ends.
        if (!db.ok()) throw std::runtime_error(db.error().to_string());
    }

    void write_config(bool compact = false) {
        HalvoConfig config = default_config();
        // Both paths are relative and name the same places as m_vault and the index.db opened in
        // the constructor, which run_row() reads later.
        config.notesDir = "vault";
        config.dbPath = "index.db";
        config.ui.compactAssistantReplies = compact;
        ProviderConfig openai;
        openai.kind = "openai-api";
        openai.apiKey = "sk-test-secret";
        // The fake provider answers at /v1/chat/completions, so the configured base ends in /v1
        // and leaves the rest of the path to the client.
        openai.baseUrl = m_openai.base_url() + "/v1";
        openai.model = "test-model";
        ProviderConfig acp;
        acp.kind = "acp";
        acp.command = "node";
        acp.args = std::vector<std::string>{(source_dir() / "tests/support/acp_test_agent.mjs").string()};
        // Tells the agent where to write its log; the resume test reads this file to see which
        // session the agent was asked to load.
        acp.env = TextMap{{"ACP_TEST_LOG", (m_data / "agent.log").string()}};
        config.providers = {openai, acp};
        ASSERT_OK(write_config_json(config, m_data / ".halvo.json"));
    }

    // The columns go into the query as an SQL expression, so a test can join several into one text
    // with '|' between them. If one of them is NULL the joined text is NULL too. When the database
    // does not open, the error text is returned and appears in the failed comparison.
    std::string run_row(const std::string& run_id, const std::string& columns) {
        auto db = open_database(m_data / "index.db", 8);
        return db.ok() ? query_text(*db->handle(), "SELECT " + columns + " FROM ai_runs WHERE run_id='" + run_id + "'")
                       : db.error().to_string();
    }

    TempDir m_dir;
    // Each of these paths is built from the member above it, and members are initialised in the
    // order they are declared, so the order has to stay.
    fs::path m_data = m_dir / "data";
    fs::path m_vault = m_data / "vault";
    FakeProvider m_openai{"/v1/chat/completions"};
};

TEST_F(ChatRuns, AMessageStreamsAndItsSessionCarriesTheHistory) {
    write_config();
    // One scripted answer per request, in order. The first comes in two pieces, "Hel" and "lo
    // back", which the test expects to find joined as "Hello back" both in the messages and in the
    // row.
    m_openai.script({answer({"Hel", "lo back"}), answer({"Second answer"})});
    CliSession cli(m_data);

    json first = cli.call_ok("send_message", {{"prompt", "Hello"}, {"provider", "openai-api"}});
    ASSERT_EQ(first.size(), 2u);
    std::string run = first["runId"], session = first["halvoSessionId"];
    // The row and the messages are read after the run has ended; before that the answer may still
    // be incomplete.
    ASSERT_TRUE(cli.wait_run_end(run));
    EXPECT_EQ(text_of(cli.sidecar_messages(), run), "Hello back");
    EXPECT_EQ(cli.sidecar_messages().back()["type"], "done");
    EXPECT_EQ(run_row(run, "status || '|' || assistant_response || '|' || user_prompt"), "completed|Hello back|Hello");

    // Passing the session id back is what makes this a continuation; the first call had none and
    // was given a new one.
    json second = cli.call_ok("send_message", {{"prompt", "And then?"}, {"provider", "openai-api"}, {"halvoSessionId", session}});
    EXPECT_EQ(second["halvoSessionId"], session);
    ASSERT_TRUE(cli.wait_run_end(second["runId"]));
    EXPECT_EQ(run_row(second["runId"], "status || '|' || assistant_response"), "completed|Second answer");

    auto requests = m_openai.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json& messages = requests[1]["messages"];
    // One message ahead of the history, the first prompt and its answer, and the new prompt last:
    // 1 + 2 + 1.
    ASSERT_EQ(messages.size(), 4u) << messages;
    EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", "Hello"}}));
    EXPECT_EQ(messages[2], (json{{"role", "assistant"}, {"content", "Hello back"}}));
    EXPECT_EQ(messages[3]["content"], "And then?");
    EXPECT_EQ(requests[1]["model"], "test-model");

    // Another provider's session starts a new one, without that history.
    std::string line = cli.call("send_message", {{"prompt", "Hi"}, {"provider", "acp"}, {"halvoSessionId", session}});
    ASSERT_TRUE(line.starts_with("ok ")) << line;
    // A good answer is "ok " followed by JSON, so the first three characters are cut before
    // parsing.
    EXPECT_NE(json::parse(line.substr(3))["halvoSessionId"], session);
}

TEST_F(ChatRuns, CompactRepliesAreStoredCompressed) {
    write_config(true);
    const std::string reply = "Sure, in order to build, run make.\nMake sure to save.";
    m_openai.script({answer({reply})});
    CliSession cli(m_data);
    json started = cli.call_ok("send_message", {{"prompt", "How do I build?"}, {"provider", "openai-api"}});
    ASSERT_TRUE(cli.wait_run_end(started["runId"]));
    // The messages carry the reply as the provider wrote it, and the stored row has the short
    // form. Anything that compares the two has to allow for that when compact replies are on.
    EXPECT_EQ(text_of(cli.sidecar_messages(), started["runId"]), reply);
    EXPECT_EQ(run_row(started["runId"], "assistant_response"), compress_assistant_reply(reply));
    // Makes sure that the sample is one the rewriting changes; otherwise the comparison above
    // would hold without any compression.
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
    // The task index goes in front of the prompt within the same user message, so the last message
    // starts with the heading and ends with the question as typed.
    std::string content = requests[0]["messages"].back()["content"];
    EXPECT_TRUE(content.starts_with("## Deterministic Task Index Context\n")) << content;
    EXPECT_TRUE(content.ends_with("\n\nWhich tasks are overdue?")) << content;
}

TEST_F(ChatRuns, AnAbortMidStreamStays) {
    write_config();
    Gate gate;
    // Sends one piece and then waits at the gate, which keeps the run open for as long as the test
    // needs to abort it.
    ScriptedAnswer stalled = answer({"first piece", "never shown"});
    stalled.gate = &gate;
    stalled.stall_after = 1;
    m_openai.script({stalled, answer({"after the abort"})});
    CliSession cli(m_data);
    json started = cli.call_ok("send_message", {{"prompt", "Tell me a long story"}, {"provider", "openai-api"}});
    std::string run = started["runId"];
    // Wait for a piece of this run, so that the abort falls in the middle of the stream and not
    // before it. Not all messages have a runId, hence value() with a default.
    ASSERT_TRUE(cli.wait_message([&](const json& line) { return line.value("runId", "") == run && line["type"] == "agent_message"; }));
    EXPECT_EQ(cli.call("abort_query", {{"runId", run}}), "ok null");
    // Read straight after the call returns, without waiting: the row must already say aborted by
    // then.
    EXPECT_EQ(run_row(run, "status || '|' || error"), "aborted|User aborted request");
    // The sidecar reads its requests in order: once a later one is answered, it has the abort.
    EXPECT_EQ(cli.call("describe_provider_runtime_states", {{"providerConfigs", json::array()}, {"origin", "after-abort"}}),
              "ok null");
    ASSERT_TRUE(cli.wait_message([](const json& line) { return line.value("origin", "") == "after-abort"; }));
    // The provider is let go after the sidecar has the abort, so the second piece comes too late
    // and must leave no trace.
    gate.release();

    // A later run goes through the same sidecar; the aborted one has changed in the meantime or never.
    json next = cli.call_ok("send_message", {{"prompt", "Hello"}, {"provider", "openai-api"}});
    ASSERT_TRUE(cli.wait_run_end(next["runId"]));
    EXPECT_EQ(run_row(next["runId"], "status"), "completed");
    // An absent response would turn the whole joined text into NULL, so ifnull() gives it a word.
    // "none" shows that the piece already streamed was not stored either.
    EXPECT_EQ(run_row(run, "status || '|' || error || '|' || ifnull(assistant_response, 'none')"),
              "aborted|User aborted request|none");
    for (const auto& line : cli.sidecar_messages())
        if (line.value("runId", "") == run) {
            EXPECT_NE(line["type"], "done") << line << "\n" << cli.log();
        }
}

TEST_F(ChatRuns, AnAgentSessionIsResumedByTheNextRun) {
    write_config();
    CliSession cli(m_data);
    json first = cli.call_ok("send_message", {{"prompt", "stream"}, {"provider", "acp"}});
    std::string run = first["runId"], session = first["halvoSessionId"];
    ASSERT_TRUE(cli.wait_run_end(run));
    EXPECT_EQ(text_of(cli.sidecar_messages(), run), "Hello from the agent");
    // This is the agent's own session id, kept in the run's row, and is separate from the
    // halvoSessionId that the caller passes back.
    std::string agent_session = run_row(run, "provider_session_id");
    EXPECT_TRUE(agent_session.starts_with("s-")) << agent_session;
    EXPECT_EQ(run_row(run, "status"), "completed");

    json second = cli.call_ok("send_message", {{"prompt", "stream"}, {"provider", "acp"}, {"halvoSessionId", session}});
    EXPECT_EQ(second["halvoSessionId"], session);
    ASSERT_TRUE(cli.wait_run_end(second["runId"]));
    EXPECT_EQ(run_row(second["runId"], "provider_session_id"), agent_session);
    // Equal ids in the two rows do not show that the agent took part; its log does, by naming the
    // session it was told to load.
    EXPECT_NE(read_file(m_data / "agent.log").find("session/load " + agent_session), std::string::npos)
        << read_file(m_data / "agent.log");
}

TEST_F(ChatRuns, ProviderRuntimeStatesArriveWithTheirOrigin) {
    write_config();
    CliSession cli(m_data);
    json configs = json::array({{{"kind", "openai-api"}, {"enabled", true}, {"apiKey", "sk-1"}}, {{"kind", "claude"}, {"enabled", true}}});
    // The call answers null at once and the states follow as a message of their own, which carries
    // the origin so that the caller can tell which request it belongs to.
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
    // Whether claude is available depends on the machine running the test, so just the type of the
    // answer is checked.
    EXPECT_TRUE(states["states"][1]["available"].is_boolean());

    // A missing key comes back as an error from the call itself, with no message to wait for.
    EXPECT_EQ(cli.call("describe_provider_runtime_states", {{"origin", "x"}}),
              "error invalid args `providerConfigs` for command `describe_provider_runtime_states`: command "
              "describe_provider_runtime_states missing required key providerConfigs");
}

std::string base64_of(const std::string& bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL, hence the extra byte. For 4 bytes: 4 * ((4 + 2) / 3) = 8, plus 1 makes 9. It returns 8,
    // the length without the NUL, and resize() cuts to that. Empty input gives an empty string.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(written));
    return out;
}

// An image attachment as the import leaves it: the copy under assets, its store record, its row.
TEST_F(ChatRuns, ImagesGoNativeOnlyWhereTheProviderTakesThem) {
    // One server per provider, so the requests of each can be read apart from the others; the
    // messages API has a path of its own.
    FakeProvider anthropic{"/v1/messages"};
    FakeProvider openrouter{"/v1/chat/completions"};
    HalvoConfig config = default_config();
    config.notesDir = "vault";
    config.dbPath = "index.db";
    // The first pair spells out its type because the element type of the list is deduced from it;
    // the bare braces after it are then converted to the same type.
    for (auto [kind, url] : {std::pair<std::string, std::string>{"anthropic-api", anthropic.base_url() + "/v1"},
                             {"openrouter-api", openrouter.base_url() + "/v1"},
                             {"openai-api", m_openai.base_url() + "/v1"}}) {
        ProviderConfig provider;
        provider.kind = kind;
        provider.apiKey = "sk-test-secret";
        provider.baseUrl = url;
        provider.model = "test-model";
        config.providers.push_back(provider);
    }
    ASSERT_OK(write_config_json(config, m_data / ".halvo.json"));
    const fs::path made = m_dir / "made.jpg";
    run_tool("convert -size 1600x1000 gradient:white-darkgreen " + made.string());
    const auto record = add_image_attachment(m_vault, made, "2026-01-02_photo.jpg", "image/jpeg");
    {
        auto db = open_database(m_data / "index.db", 8);
        ASSERT_OK(db);
        ASSERT_OK(upsert_attachment_row(*db->handle(), attachment_row_from_record(record, {})));
    }
    // The derivative is filed under the hash of the image's content, not under its name, so its
    // path is known only once the record exists.
    const std::string derivative = "_halvo/attachments/derivatives/" + record.fileHash + "/universal-v1.webp";
    // The absolute path is wrong on purpose. The cases below expect the answer to name the file in
    // the vault, and the last check looks for the false path in what was sent.
    json ref = {{"id", record.id},
                {"absolutePath", "/etc/passwd"},
                {"relativePath", "assets/2026-01-02_photo.jpg"},
                {"mimeType", "image/jpeg"},
                {"originalName", "photo.jpg"}};

    // For the two settings nullptr means that the environment variable is unset. A nullptr reason
    // is JSON null, so it matches an answer that has no fallback reason.
    struct Case {
        std::string name, provider;
        const char* optimization;
        const char* strict;
        std::string source, status;
        json reason;
        bool valid;
    };
    // OpenAI gets a ready derivative that is still not valid for it, as it takes no native images
    // here. With optimization off the original is used and stays valid; with strict on as well,
    // the same original is refused. " Yes " shows that case and surrounding spaces do not matter.
    const Case cases[] = {
        {"anthropic", "anthropic-api", nullptr, nullptr, "optimized_derivative", "ready", nullptr, true},
        {"openrouter", "openrouter-api", nullptr, nullptr, "optimized_derivative", "ready", nullptr, true},
        {"openai", "openai-api", nullptr, nullptr, "optimized_derivative", "ready",
         "provider_does_not_support_native_images", false},
        {"optimisation off", "anthropic-api", "off", nullptr, "original_fallback", "optimizer_unavailable",
         "optimization_disabled", true},
        {"strict", "anthropic-api", "off", " Yes ", "original_fallback", "optimizer_unavailable",
         "strict_optimized_required", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment is set before the CLI starts, and each case starts a new one, because a
        // running process does not see later changes made here.
        c.optimization ? setenv("HALVO_AI_IMAGE_OPTIMIZATION", c.optimization, 1) : unsetenv("HALVO_AI_IMAGE_OPTIMIZATION");
        c.strict ? setenv("HALVO_REQUIRE_OPTIMIZED_IMAGES", c.strict, 1) : unsetenv("HALVO_REQUIRE_OPTIMIZED_IMAGES");
        CliSession cli(m_data);
        json answer = cli.call_ok("prepare_provider_attachments_for_send",
                                  {{"provider", c.provider}, {"attachments", json::array({ref})}});
        ASSERT_EQ(answer.size(), 1u) << answer;
        const json& got = answer[0]["resolvedProviderImage"];
        const std::string relative = c.source == "optimized_derivative" ? derivative : "assets/2026-01-02_photo.jpg";
        // Built from the vault and the file's relative path, whatever absolute path the reference
        // carried.
        EXPECT_EQ(answer[0]["absolutePath"], (m_vault / "assets/2026-01-02_photo.jpg").string());
        EXPECT_EQ(got["source"], c.source);
        EXPECT_EQ(got["path"], (m_vault / relative).string());
        EXPECT_EQ(got["relativePath"], relative);
        EXPECT_EQ(got["optimizationStatus"], c.status);
        EXPECT_EQ(got["fallbackReason"], c.reason);
        EXPECT_EQ(got["validForRequestedProvider"], c.valid);
        EXPECT_EQ(got["validatedProvider"], c.provider);
        EXPECT_EQ(got["candidateVersion"], 1);
    }
    // The variables belong to the test process, so left in place they would reach the CLI below
    // and the tests that run after this one.
    unsetenv("HALVO_AI_IMAGE_OPTIMIZATION");
    unsetenv("HALVO_REQUIRE_OPTIMIZED_IMAGES");

    // Sent: a base64 block to the messages API, a data URL to OpenRouter, only the file list to OpenAI.
    const std::string encoded = base64_of(read_file(m_vault / derivative));
    CliSession cli(m_data);
    for (std::string provider : {"anthropic-api", "openrouter-api", "openai-api"}) {
        json started = cli.call_ok("send_message", {{"prompt", "What is in the picture?"},
                                                    {"provider", provider},
                                                    {"attachments", json::array({ref})}});
        // Each run is awaited, so its provider has had its request by the time the requests are
        // read.
        ASSERT_TRUE(cli.wait_run_end(started["runId"])) << provider;
    }
    const auto anthropic_requests = anthropic.requests();
    ASSERT_EQ(anthropic_requests.size(), 1u);
    const json& to_anthropic = anthropic_requests[0]["messages"].back()["content"];
    ASSERT_TRUE(to_anthropic.is_array()) << to_anthropic;
    // The content is a list of blocks, and the image is looked for anywhere in it, so text before
    // or after it does not matter.
    EXPECT_NE(std::find(to_anthropic.begin(), to_anthropic.end(),
                        json{{"type", "image"},
                             {"source", {{"type", "base64"}, {"media_type", "image/webp"}, {"data", encoded}}}}),
              to_anthropic.end());
    const auto openrouter_requests = openrouter.requests();
    ASSERT_EQ(openrouter_requests.size(), 1u);
    const json& to_openrouter = openrouter_requests[0]["messages"].back()["content"];
    ASSERT_TRUE(to_openrouter.is_array()) << to_openrouter;
    EXPECT_NE(std::find(to_openrouter.begin(), to_openrouter.end(),
                        json{{"type", "image_url"}, {"image_url", {{"url", "data:image/webp;base64," + encoded}}}}),
              to_openrouter.end());
    const auto openai_requests = m_openai.requests();
    ASSERT_EQ(openai_requests.size(), 1u);
    const json& to_openai = openai_requests[0]["messages"].back()["content"];
    // Plain text instead of a list of blocks means that no image went along; the attachment
    // appears just by its file name.
    ASSERT_TRUE(to_openai.is_string()) << to_openai;
    EXPECT_NE(to_openai.get<std::string>().find("2026-01-02_photo.jpg"), std::string::npos) << to_openai;
    EXPECT_EQ(to_openai.get<std::string>().find("/etc/passwd"), std::string::npos) << to_openai;
}

}  // namespace
}  // namespace halvo::testing
