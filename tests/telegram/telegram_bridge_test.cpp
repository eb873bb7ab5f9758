// The bridge's start: which token it finds, when it stays stopped, and that overlapping starts
// leave one poll task. The poll loop is a recording spawner.
#include "telegram/telegram_bridge.h"

#include <thread>

#include <gtest/gtest.h>

#include "commands/secret_command_fixture.h"
#include "telegram/bot_token.h"

namespace halvo::testing {
namespace {

// Starts the bridge against recorded tasks and looks at what is left: how many were spawned, which
// were aborted and which one the app holds as running. A test first sets the token source and the
// configuration through the shared fixture f, then calls start_telegram_bridge, which reads both
// at that moment; a later change takes effect with the next start. The age-encrypted store lets a
// wrong passphrase stand for a store that cannot be read.
class TelegramBridgeTest : public ::testing::Test {
protected:
    void enable(bool on, bool has_saved_token = false) {
        HalvoConfig config = f.config();
        config.telegram.enabled = on;
        config.telegram.hasSavedToken = has_saved_token;
        ASSERT_OK(f.state->config.replace(config));
    }
    SecretCommandFixture f{SecretBackend::Age};
};

TEST_F(TelegramBridgeTest, TokenComesFromTheFirstUsableVariableThenTheStore) {
    struct Case {
        const char* name;
        std::optional<std::string> halvo_variable;
        std::optional<std::string> plain_variable;
        std::optional<std::string> stored;
        std::optional<std::string> want_token;
        std::string want_source;
    };
    // A token from a variable is trimmed, one from the store is returned as it stands, blanks
    // included. A blank or non-UTF-8 variable counts as unset, and the search goes on.
    const Case cases[] = {
        {"trimmed", "  hv-token \t", std::nullopt, std::nullopt, "hv-token", "env"},
        {"blank skipped", "   ", "plain", "stored", "plain", "env"},
        {"both set", "hv", "plain", std::nullopt, "hv", "env"},
        {"not UTF-8 skipped", "\xff\xfe", std::nullopt, " stored ", " stored ", "age"},
        {"nothing", std::nullopt, " ", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case: the fourth must not see the "plain" that the third one set.
        ScopedEnv env;
        if (c.halvo_variable) env.set("HALVO_TELEGRAM_BOT_TOKEN", *c.halvo_variable);
        if (c.plain_variable) env.set("TELEGRAM_BOT_TOKEN", *c.plain_variable);
        // Written in each case, or " stored " from the fourth would answer the last one.
        ASSERT_OK(set_secret("telegram", "bot_token", c.stored.value_or("")));
        ASSERT_OK_AND_ASSIGN(auto token, resolve_telegram_bot_token());
        ASSERT_EQ(token.has_value(), c.want_token.has_value());
        if (!token) continue;
        EXPECT_EQ(token->token, *c.want_token);
        EXPECT_EQ(bot_token_source_text(token->source), c.want_source);
    }
}

TEST_F(TelegramBridgeTest, SwitchedOffStopsTheRunningTask) {
    f.env.set("HALVO_TELEGRAM_BOT_TOKEN", "t");
    enable(true);
    start_telegram_bridge(*f.t.app);
    ASSERT_EQ(f.tasks().size(), 1u);
    // The second start has to find the bridge switched off while its task still runs. The aborted
    // task stays in the record, so the count remains 1.
    enable(false);
    start_telegram_bridge(*f.t.app);
    EXPECT_TRUE(f.tasks()[0]->aborted);
    EXPECT_EQ(f.running(), nullptr);
    EXPECT_EQ(f.tasks().size(), 1u);
}

TEST_F(TelegramBridgeTest, NoTokenClearsTheSavedFlagOnly) {
    enable(true, true);
    start_telegram_bridge(*f.t.app);
    // Checked in memory and in the saved file, as the two could drift apart.
    EXPECT_FALSE(f.config().telegram.hasSavedToken);
    EXPECT_FALSE(f.saved_config().telegram.hasSavedToken);
    EXPECT_TRUE(f.config().telegram.enabled);
    EXPECT_TRUE(f.tasks().empty());
}

TEST_F(TelegramBridgeTest, StoreFailureIsReportedAndLeavesTheBridgeStopped) {
    ASSERT_OK(set_secret("telegram", "bot_token", "stored"));
    enable(true, true);
    // Set after the secret was stored, so the file is encrypted with the right passphrase and
    // fails on reading.
    f.env.set("HALVO_SECRETS_PASSPHRASE", "wrong");
    ::testing::internal::CaptureStderr();
    start_telegram_bridge(*f.t.app);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "telegram bridge setup failed: decrypting " + f.secrets_path().string() +
                       " failed: incorrect passphrase\n");
    EXPECT_TRUE(f.tasks().empty());
    EXPECT_TRUE(f.config().telegram.hasSavedToken) << "an unreadable store is not a missing token";
}

TEST_F(TelegramBridgeTest, OverlappingStartsLeaveOneTask) {
    f.env.set("HALVO_TELEGRAM_BOT_TOKEN", "t");
    enable(true);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { start_telegram_bridge(*f.t.app); });
    for (auto& thread : threads) thread.join();
    auto tasks = f.tasks();
    // Each of the eight starts spawns a task, and each later one must abort its predecessor, which
    // leaves seven aborted.
    ASSERT_EQ(tasks.size(), 8u);
    int running = 0;
    for (const auto& task : tasks) running += task->aborted ? 0 : 1;
    EXPECT_EQ(running, 1);
    // The count alone would not show that the app holds the survivor and not an aborted task.
    EXPECT_FALSE(std::static_pointer_cast<RecordedPollTask>(f.running())->aborted);
}

}  // namespace
}  // namespace halvo::testing
