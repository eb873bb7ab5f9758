// The bridge in a real halvo-cli session against a stand-in Bot API on 127.0.0.1: updates reach
// the message handling and are confirmed, and with the server refusing connections or the token,
// the token appears in no line of standard error or of the diagnostic log.
#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "core/process.h"
#include "support/test_support.h"
#include "telegram/fake_bot_api.h"

namespace halvo::testing {
namespace {

using nlohmann::json;

std::filesystem::path cli_path() {
    const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(binary_dir ? binary_dir : ".") / "bin" / "halvo-cli";
}

struct Session {
    std::string err;  // standard error up to the awaited line and after input ended
    bool saw = false;
};

// Runs a session with the bridge until a standard-error line containing `awaited` appears, or
// `done` holds (at most 20 s), then ends its input and waits for it.
Session run_session(const TempDir& data, const std::string& base_url, const std::string& token,
                    const std::string& awaited, const std::function<bool()>& done = {}) {
    ProcessSpec spec;
    spec.program = cli_path();
    spec.args = {"--data-dir", data.path().string(), "--sidecar", "--telegram"};
    spec.env_overrides = {{"HALVO_TELEGRAM_BOT_TOKEN", token},
                          {"HALVO_TELEGRAM_API_BASE_URL", base_url},
                          {"HALVO_DEV_LOG", "1"},
                          {"HALVO_SECRET_BACKEND", "age"},
                          {"HALVO_SECRETS_FILE", (data / ".halvo.secrets.age").string()}};
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Null;
    spec.stderr_mode = Stdio::Pipe;
    auto process = MUST(Process::spawn(spec));
    Session session;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!session.saw && std::chrono::steady_clock::now() < deadline) {
        if (done && done()) {
            session.saw = true;
            break;
        }
        auto event = MUST(process.next_event(std::chrono::milliseconds(200)));
        if (!event) continue;
        if (event->kind == ProcessEvent::Kind::Exited) break;
        if (event->kind == ProcessEvent::Kind::StderrLine) {
            session.err += event->line;
            session.saw = !awaited.empty() && event->line.find(awaited) != std::string::npos;
        }
    }
    process.close_stdin();
    (void)MUST(process.pump(nullptr, [&](std::string_view line) { session.err += line; }));
    return session;
}

void enable_bridge(const TempDir& data) {
    HalvoConfig config = default_config();
    config.notesDir = (data / "vault").string();
    config.telegram.enabled = true;
    MUST(write_config_json(config, data / ".halvo.json"));
}

TEST(TelegramCliSession, UpdatesReachTheHandlerAndAreConfirmed) {
    TempDir data;
    enable_bridge(data);
    FakeBotApi fake;
    fake.queue_update(json{{"update_id", 41},
                           {"message", {{"chat", {{"id", 5}, {"type", "private"}}}, {"from", {{"id", 5}}}, {"text", "/link x"}}}});
    Session session = run_session(data, fake.base_url(), fake.token(), "", [&] { return !fake.calls_of("sendMessage").empty(); });
    ASSERT_TRUE(session.saw) << session.err;
    EXPECT_EQ(fake.calls_of("sendMessage").at(0).body["text"],
              "No pending link code is active. Generate one from Halvo settings first.");
    EXPECT_EQ(MUST(load_config(data / ".halvo.json")).telegram.pollOffset, 42u);
}

TEST(TelegramCliSession, TheTokenIsInNoLineOfStandardErrorOrTheLog) {
    FakeBotApi fake;
    struct Case {
        const char* name;
        std::string base_url;
        std::string awaited;
    };
    const Case cases[] = {
        {"refused", "http://127.0.0.1:1", "telegram polling failed: Couldn't connect to server"},
        {"unauthorized", fake.base_url(), "telegram polling failed: Unauthorized"},
    };
    const std::string token = "7654321:AAHsecretPart-_XYZ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        enable_bridge(data);
        Session session = run_session(data, c.base_url, token, c.awaited);
        ASSERT_TRUE(session.saw) << session.err;
        std::string log = read_file(data / "logs" / "halvo-dev.log");
        EXPECT_FALSE(log.empty()) << "the diagnostic log was written";
        for (const std::string& text : {session.err, log}) {
            EXPECT_EQ(text.find(token), std::string::npos) << text;
            EXPECT_EQ(text.find("AAHsecretPart"), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace halvo::testing
