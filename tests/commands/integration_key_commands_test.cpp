// The nine integration-key commands on both back ends: the encrypted file, and the keychain of a
// private gnome-keyring (this program runs under with_keyring.sh).
#include "commands/integration_key_commands.h"

#include <gtest/gtest.h>

#include "commands/secret_command_fixture.h"

namespace halvo::testing {
namespace {

// Each test runs once per back end and must give the same answers on both. The one expected
// difference is the name of the token's source, which source() supplies.
class IntegrationKeyCommandsTest : public ::testing::TestWithParam<SecretBackend> {
protected:
    SecretCommandFixture f{GetParam()};
    std::string source() const { return GetParam() == SecretBackend::Age ? "age" : "keychain"; }
};

TEST_P(IntegrationKeyCommandsTest, TranscriptionKeysAreStoredButNeverShown) {
    for (const char* service : {"openai", "groq"}) {
        SCOPED_TRACE(service);
        // The names follow one pattern: groq gives get_groq_transcription_key_status and the
        // secret groq_api_key, so both services go through the same steps.
        const std::string status = std::string("get_") + service + "_transcription_key_status";
        const std::string set = std::string("set_") + service + "_transcription_api_key";
        const std::string clear = std::string("clear_") + service + "_transcription_api_key";
        const std::string name = std::string(service) + "_api_key";

        EXPECT_EQ(f.call(status), resolved(R"({"hasKey":false})"));
        EXPECT_EQ(f.call(clear), resolved("null")) << "clearing a key never stored";
        EXPECT_EQ(f.call(set, R"({"key":" sk-123 "})"), resolved("null"));
        EXPECT_EQ(f.call(status), resolved(R"({"hasKey":true})"));
        // Read from the secret store directly, because the status command tells only whether a key
        // exists.
        EXPECT_EQ(get_secret("speech", name).value(), " sk-123 ") << "stored as received";
        // Blank input counts as removal, although the spaces around a real key are kept.
        EXPECT_EQ(f.call(set, R"({"key":"  "})"), resolved("null"));
        EXPECT_EQ(f.call(status), resolved(R"({"hasKey":false})")) << "a blank key removes the stored one";
        // Stores a key once more so that the clear below has something to remove, unlike the first
        // clear.
        EXPECT_EQ(f.call(set, R"({"key":"again"})"), resolved("null"));
        EXPECT_EQ(f.call(clear), resolved("null"));
        EXPECT_EQ(f.call(status), resolved(R"({"hasKey":false})"));
        EXPECT_EQ(f.call(set, "{}"),
                  rejected("invalid args `key` for command `" + set + "`: command " + set + " missing required key key"));
    }
    // The list holds the bridge tasks started so far, so an empty one proves that no restart took
    // place.
    EXPECT_TRUE(f.tasks().empty()) << "transcription keys restart nothing";
}

TEST_P(IntegrationKeyCommandsTest, BotTokenIsStoredEnablesTheBridgeAndRestartsIt) {
    EXPECT_EQ(f.call("get_telegram_bot_token_status"), resolved(R"({"hasToken":false})"));
    EXPECT_EQ(f.call("set_telegram_bot_token", R"({"token":"  123:abc  "})"), resolved("null"));
    // The source is given only when there is a token; the answer without one has no such field.
    EXPECT_EQ(f.call("get_telegram_bot_token_status"), resolved(R"({"hasToken":true,"source":")" + source() + R"("})"));
    EXPECT_TRUE(f.config().telegram.enabled);
    EXPECT_TRUE(f.config().telegram.hasSavedToken);
    // The change must reach the saved configuration too, not just the copy in memory.
    EXPECT_EQ(f.saved_config().telegram, f.config().telegram);
    ASSERT_EQ(f.tasks().size(), 1u);
    EXPECT_EQ(f.tasks()[0]->token, "  123:abc  ") << "a stored token is used as stored";
    EXPECT_EQ(f.tasks()[0]->user_agent, "Halvo Telegram Bridge/0.1");
    // The task in use is the very one recorded, so a single start took place and it is still
    // current.
    EXPECT_EQ(f.running(), f.tasks()[0]);

    EXPECT_EQ(f.call("clear_telegram_bot_token"), resolved("null"));
    EXPECT_EQ(f.call("get_telegram_bot_token_status"), resolved(R"({"hasToken":false})"));
    EXPECT_TRUE(f.config().telegram.enabled) << "clearing keeps the switch";
    EXPECT_FALSE(f.config().telegram.hasSavedToken);
    // Clearing aborts the old task and starts no other, which leaves nothing running.
    EXPECT_TRUE(f.tasks()[0]->aborted) << "the bridge was restarted and found no token";
    EXPECT_EQ(f.running(), nullptr);
}

TEST_P(IntegrationKeyCommandsTest, EmptyTokenRemovesTheStoredOneAndTheRestartClearsTheFlag) {
    ASSERT_EQ(f.call("set_telegram_bot_token", R"({"token":"123:abc"})"), resolved("null"));
    EXPECT_EQ(f.call("set_telegram_bot_token", R"({"token":""})"), resolved("null"));
    // The outer result must be a success and the optional inside it empty: a failed read would not
    // count as a removed token.
    EXPECT_EQ(get_secret("telegram", "bot_token").value(), std::nullopt);
    EXPECT_TRUE(f.config().telegram.enabled);
    EXPECT_FALSE(f.config().telegram.hasSavedToken) << "set by the command, cleared by the bridge's restart";
    EXPECT_FALSE(f.saved_config().telegram.hasSavedToken);
    EXPECT_EQ(f.running(), nullptr);
}

TEST_P(IntegrationKeyCommandsTest, EnvironmentTokenWinsWhenNotBlank) {
    // A variable of nothing but spaces counts as unset, so the status falls through to the store,
    // which is still empty.
    f.env.set("TELEGRAM_BOT_TOKEN", "   ");
    EXPECT_EQ(f.call("get_telegram_bot_token_status"), resolved(R"({"hasToken":false})"));
    f.env.set("TELEGRAM_BOT_TOKEN", " from-env ");
    EXPECT_EQ(f.call("get_telegram_bot_token_status"), resolved(R"({"hasToken":true,"source":"env"})"));
    ASSERT_EQ(f.call("set_telegram_bot_token", R"({"token":"stored"})"), resolved("null"));
    // The environment's token is trimmed, from " from-env " to "from-env", whereas a stored token
    // is passed on unchanged. It also wins over the token stored one line earlier.
    EXPECT_EQ(f.tasks().back()->token, "from-env");
    ASSERT_EQ(f.call("clear_telegram_bot_token"), resolved("null"));
    EXPECT_EQ(get_secret("telegram", "bot_token").value(), std::nullopt) << "the stored one still changes";
    EXPECT_NE(f.running(), nullptr) << "the environment's token keeps the bridge running";
    // One task came from the set and one from the clear, so clearing restarted the bridge even
    // though its token stayed the same.
    EXPECT_EQ(f.tasks().size(), 2u);
}

TEST_P(IntegrationKeyCommandsTest, ClearingWhenNothingIsStoredStillRestarts) {
    // Builds a state in which the configuration claims a saved token while the store has none. The
    // clear has nothing to delete, yet the flag must still be put right.
    HalvoConfig config = f.config();
    config.telegram.enabled = true;
    config.telegram.hasSavedToken = true;
    ASSERT_OK(f.state->config.replace(config));
    EXPECT_EQ(f.call("clear_telegram_bot_token"), resolved("null"));
    EXPECT_FALSE(f.config().telegram.hasSavedToken);
    EXPECT_EQ(f.call("set_telegram_bot_token", "{}"),
              rejected("invalid args `token` for command `set_telegram_bot_token`: command set_telegram_bot_token "
                       "missing required key token"));
}

// The last argument turns the parameter into a readable test name; such names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, IntegrationKeyCommandsTest,
                         ::testing::Values(SecretBackend::Age, SecretBackend::Keychain),
                         [](const auto& info) { return info.param == SecretBackend::Age ? "AgeFile" : "Keychain"; });

// Only the file back end has a passphrase to get wrong.
TEST(IntegrationKeyCommandsWrongPassphrase, EveryCommandButTheEnvironmentStatusFails) {
    SecretCommandFixture f(SecretBackend::Age);
    // Storing a key first creates a file encrypted with the fixture's passphrase, which the wrong
    // one set next then fails to open.
    ASSERT_EQ(f.call("set_openai_transcription_api_key", R"({"key":"sk"})"), resolved("null"));
    f.env.set("HALVO_SECRETS_PASSPHRASE", "wrong");
    // All nine calls must give this same answer, so reading, storing and clearing report the
    // failure alike.
    const Answer want = rejected("decrypting " + f.secrets_path().string() + " failed: incorrect passphrase");
    const std::pair<const char*, const char*> calls[] = {
        {"get_telegram_bot_token_status", "{}"},
        {"set_telegram_bot_token", R"({"token":"t"})"},
        {"clear_telegram_bot_token", "{}"},
        {"get_openai_transcription_key_status", "{}"},
        {"set_openai_transcription_api_key", R"({"key":"k"})"},
        {"clear_openai_transcription_api_key", "{}"},
        {"get_groq_transcription_key_status", "{}"},
        {"set_groq_transcription_api_key", R"({"key":"k"})"},
        {"clear_groq_transcription_api_key", "{}"},
    };
    for (const auto& [command, payload] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(f.call(command, payload), want);
    }
    // One of the calls was set_telegram_bot_token, which turns the bridge on when it succeeds. The
    // switch is still off, so a failed secret step stops the command before it touches the
    // configuration.
    EXPECT_FALSE(f.config().telegram.enabled) << "a failed secret change changes no configuration";
    f.env.set("HALVO_TELEGRAM_BOT_TOKEN", "env-token");
    // The passphrase is still wrong here, so this answer shows that a token found in the
    // environment is reported without opening the secrets file. The variable has a different name
    // from the one used in the earlier test, and both are accepted.
    EXPECT_EQ(f.call("get_telegram_bot_token_status"), resolved(R"({"hasToken":true,"source":"env"})"));
}

}  // namespace
}  // namespace halvo::testing
