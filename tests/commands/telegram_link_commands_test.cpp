// The Telegram link commands and the transcription status, with the secrets in an encrypted file.
#include "commands/telegram_link_commands.h"

#include <sstream>

#include <date/date.h>
#include <gtest/gtest.h>

#include "commands/config_commands.h"
#include "commands/secret_command_fixture.h"
#include "config/config_json.h"
#include "core/sha256.h"
#include "telegram/telegram_link.h"

namespace halvo::testing {
namespace {

using SystemClock = std::chrono::system_clock;

// Reads a time with a colon in its offset, such as 2026-01-01T00:00:00+00:00, and applies the
// offset to get UTC. Parsing goes to nanoseconds so that a long fraction is accepted, then cuts
// down to the system clock's own precision for comparison with now(). Text that does not parse
// fails the test but still returns a value, the epoch.
SystemClock::time_point parse_time(const std::string& text) {
    std::istringstream in(text);
    date::sys_time<std::chrono::nanoseconds> t;
    in >> date::parse("%FT%T%Ez", t);
    EXPECT_FALSE(in.fail()) << text;
    return std::chrono::time_point_cast<SystemClock::duration>(t);
}

// Answers are JSON text, so a code arrives inside quotes. Parsing throws if the answer is not a
// JSON string.
std::string unquoted(const Answer& answer) { return nlohmann::json::parse(answer.text).get<std::string>(); }

class TelegramLinkCommandsTest : public ::testing::Test {
protected:
    // The token comes from the environment, so the bridge can start although no token is saved. It
    // is set here because the fixture's constructor clears the variable.
    TelegramLinkCommandsTest() { f.env.set("HALVO_TELEGRAM_BOT_TOKEN", "env-token"); }

    // Puts the change straight into the state, normalised first, without going through a command.
    // Expectations on saved_config() therefore test what the following command writes.
    void change_config(const std::function<void(HalvoConfig&)>& change) {
        HalvoConfig config = f.config();
        change(config);
        ASSERT_OK(f.state->config.replace(normalize_config(config)));
    }

    SecretCommandFixture f{SecretBackend::Age};
};

TEST_F(TelegramLinkCommandsTest, NewCodeReplacesTheLastEnablesAndRestartsTheBridge) {
    // The clock is read on both sides of the two calls, since the exact moment the code is made is
    // unknown. An expiry of 600 seconds must then fall between before + 600 and after + 600.
    const auto before = SystemClock::now();
    Answer first = f.call("generate_telegram_link_code");
    Answer second = f.call("generate_telegram_link_code");
    const auto after = SystemClock::now();
    ASSERT_EQ(first.kind, Answer::Kind::Resolve) << first.text;
    ASSERT_EQ(second.kind, Answer::Kind::Resolve) << second.text;
    const std::string code = unquoted(second);
    EXPECT_NE(unquoted(first), code);
    for (const std::string& c : {unquoted(first), code}) {
        ASSERT_EQ(c.size(), 8u);
        for (char ch : c) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << c;
    }

    const TelegramIntegrationConfig telegram = f.saved_config().telegram;
    EXPECT_TRUE(telegram.enabled);
    // The configuration keeps a hash and not the code, so the answer to the command is where the
    // code itself can be read.
    EXPECT_EQ(telegram.pendingLinkCodeHash, sha256_hex(code)) << "only the latest code's hash stays";
    ASSERT_TRUE(telegram.pendingLinkCodeExpiresAt);
    EXPECT_TRUE(telegram.pendingLinkCodeExpiresAt->ends_with("+00:00"));
    const auto expiry = parse_time(*telegram.pendingLinkCodeExpiresAt);
    EXPECT_GE(expiry, before + std::chrono::seconds(600));
    EXPECT_LE(expiry, after + std::chrono::seconds(600));
    // Memory and file must agree after the command.
    EXPECT_EQ(f.config().telegram, telegram);
    ASSERT_EQ(f.tasks().size(), 2u) << "each code restarts the bridge";
    // The second start aborts the first task and takes its place, so one live task is left: the
    // one that running() returns.
    EXPECT_TRUE(f.tasks()[0]->aborted);
    EXPECT_EQ(f.running(), f.tasks()[1]);
}

TEST_F(TelegramLinkCommandsTest, FailedSaveLosesTheCodeAndLeavesTheBridge) {
    // Writing a file below .halvo.json turns that path into a folder with something in it. The
    // temporary file can then be written, but renaming it over the folder fails.
    write_file(f.dir / ".halvo.json" / "occupied", "");
    Answer answer = f.call("generate_telegram_link_code");
    // The temporary name varies from run to run; its changing part is blanked to match the * in
    // the expected text.
    answer.text = blank_temp_names(answer.text);
    EXPECT_EQ(answer, rejected("renaming " + (f.dir / ".halvo.*.tmp").string() + " -> " + (f.dir / ".halvo.json").string()));
    // The save comes before the change in memory and the bridge restart, so a failure leaves both
    // as they were.
    EXPECT_FALSE(f.config().telegram.pendingLinkCodeHash);
    EXPECT_TRUE(f.tasks().empty());
}

TEST_F(TelegramLinkCommandsTest, UnlinkForgetsThePairAndMemoryButKeepsTheRest) {
    EXPECT_EQ(f.call("unlink_telegram_chat"), resolved("null")) << "an unlinked configuration";
    change_config([](HalvoConfig& c) {
        // Fields that must be cleared or kept start with values other than their defaults, so that
        // a lost value and a cleared one can be told apart.
        c.telegram = {.enabled = true, .hasSavedToken = true, .linkedUserId = 7, .linkedChatId = 8,
                      .pendingLinkCodeHash = "h", .pendingLinkCodeExpiresAt = "2026-01-01T00:00:00+00:00",
                      .botProvider = std::nullopt, .rollingSummary = "summary", .activeHalvoSessionId = "s1",
                      .exchangeCount = 4, .pollOffset = 991, .recentTurns = {{"user", "hi"}}};
    });
    ASSERT_EQ(f.call("unlink_telegram_chat"), resolved("null"));
    // Both ids, the pending code with its expiry, and the conversation memory go. The switch, the
    // saved-token flag and pollOffset stay, so polling can carry on from 991.
    TelegramIntegrationConfig want{.enabled = true, .hasSavedToken = true, .linkedUserId = std::nullopt,
                                   .linkedChatId = std::nullopt, .pendingLinkCodeHash = std::nullopt,
                                   .pendingLinkCodeExpiresAt = std::nullopt, .botProvider = std::nullopt,
                                   .rollingSummary = std::nullopt, .activeHalvoSessionId = std::nullopt,
                                   .exchangeCount = 0, .pollOffset = 991, .recentTurns = {}};
    EXPECT_EQ(f.config().telegram, want);
    EXPECT_EQ(f.saved_config().telegram, want);
    EXPECT_TRUE(f.tasks().empty()) << "unlinking does not restart the bridge";
}

TEST_F(TelegramLinkCommandsTest, ClearingMemoryKeepsTheLink) {
    change_config([](HalvoConfig& c) {
        c.telegram = {.enabled = true, .linkedUserId = 7, .linkedChatId = 8, .pendingLinkCodeHash = std::nullopt,
                      .pendingLinkCodeExpiresAt = std::nullopt, .botProvider = std::nullopt,
                      .rollingSummary = "summary", .activeHalvoSessionId = "s1", .exchangeCount = 4, .pollOffset = 3,
                      .recentTurns = {{"user", "hi"}}};
    });
    ASSERT_EQ(f.call("clear_telegram_bot_memory"), resolved("null"));
    // Narrower than unlinking: the summary, session id, exchange count and recent turns are reset,
    // while ids 7 and 8 and offset 3 stay.
    TelegramIntegrationConfig want{.enabled = true, .linkedUserId = 7, .linkedChatId = 8,
                                   .pendingLinkCodeHash = std::nullopt, .pendingLinkCodeExpiresAt = std::nullopt,
                                   .botProvider = std::nullopt, .rollingSummary = std::nullopt,
                                   .activeHalvoSessionId = std::nullopt,
                                   .exchangeCount = 0, .pollOffset = 3, .recentTurns = {}};
    EXPECT_EQ(f.saved_config().telegram, want);
}

TEST_F(TelegramLinkCommandsTest, ConcurrentChangesOfDifferentFieldsAreAllKept) {
    // A code, a token switch and a memory reset racing: each keeps what the others changed.
    change_config([](HalvoConfig& c) { c.telegram.rollingSummary = "summary"; });
    // Each thread changes a different field of the same configuration. If one of them read a copy,
    // waited and then saved it whole, it would undo another's change and one of the checks below
    // would fail.
    std::vector<std::thread> threads;
    threads.emplace_back([&] { EXPECT_EQ(f.call("generate_telegram_link_code").kind, Answer::Kind::Resolve); });
    threads.emplace_back([&] { EXPECT_EQ(f.call("clear_telegram_bot_memory"), resolved("null")); });
    threads.emplace_back([&] {
        // This writer calls update_config directly and changes a field outside the telegram
        // section; the empty result it returns means success.
        EXPECT_OK(update_config(*f.state, [](HalvoConfig& c) -> Result<void> {
            c.ui.theme = "light";
            return {};
        }));
    });
    // All threads are joined before the file is read, because they use f by reference and the
    // checks need the final state.
    for (auto& thread : threads) thread.join();
    const HalvoConfig saved = f.saved_config();
    EXPECT_TRUE(saved.telegram.pendingLinkCodeHash);
    EXPECT_FALSE(saved.telegram.rollingSummary);
    EXPECT_EQ(saved.ui.theme, "light");
    // The last save and the last change in memory must come from the same update; a different
    // order for the two would leave them unequal.
    EXPECT_EQ(saved, f.config());
}

TEST_F(TelegramLinkCommandsTest, SetConfigSwitchingTheBridgeOnRepairsTheSavedTokenFlag) {
    // Takes away the token that the constructor supplied, so neither the environment nor the
    // secret file has one.
    f.env.unset("HALVO_TELEGRAM_BOT_TOKEN");
    // The fixture registers the key and link commands only; set_config has to be added.
    register_config_commands(f.table);
    HalvoConfig config = f.config();
    config.telegram.enabled = true;
    config.telegram.hasSavedToken = true;
    ASSERT_EQ(f.call("set_config", R"({"config":)" + write_config_compact(config) + "}"), resolved("null"));
    EXPECT_TRUE(f.config().telegram.enabled);
    // The caller's claim of a saved token is checked against the store and corrected in memory and
    // on disk, while the switch itself stays on.
    EXPECT_FALSE(f.config().telegram.hasSavedToken) << "no token anywhere";
    EXPECT_FALSE(f.saved_config().telegram.hasSavedToken);
}

TEST(TelegramLinkCode, CodesUseTheUpperCasedAlphabet) {
    std::map<char, int> counts;
    const int codes = 20000;
    for (int i = 0; i < codes; ++i)
        for (char c : draw_link_code()) ++counts[c];
    // Stands before the digit loop on purpose: counts[c] inserts missing keys, so a digit that was
    // never drawn would be hidden if the size were checked later. 36 is 26 letters plus 10 digits.
    ASSERT_EQ(counts.size(), 36u);
    int digits = 0;
    for (char c = '0'; c <= '9'; ++c) digits += counts[c];
    // Digits are 10 of the 62 characters drawn: 16.1 % of all, each letter twice as likely.
    EXPECT_NEAR(double(digits) / (codes * 8), 10.0 / 62, 0.01);
}

TEST(TelegramLinkCode, HashIgnoresBlanksAndCase) {
    const std::string want = sha256_hex("AB12CD34");
    // Surrounding blanks go, the no-break space U+00A0 included, and letters are upper-cased
    // before hashing: "  aB12cd34\t" becomes "AB12CD34".
    for (const char* typed : {"AB12CD34", "ab12cd34", "  aB12cd34\t", "\u00a0AB12CD34\n"}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(hash_link_code(typed), want);
    }
    EXPECT_EQ(want.size(), 64u);
}

// Transcription status: the mode decides whether the local model is looked at at all.
TEST_F(TelegramLinkCommandsTest, TranscriptionStatusPerModeAndModelFile) {
    struct Case {
        SpeechTranscriptionMode mode;
        std::optional<std::string> model;
        uintmax_t file_bytes;  // of the file the selected model maps to; 0: no file
        bool local_available;
    };
    // The file must be larger than 1,000,000 bytes: exactly that size is refused and one byte more
    // is accepted. An unknown model is looked up as the base file, yet its own name is reported.
    // In the two API modes local_available stays false even with a large enough file.
    const Case cases[] = {
        {SpeechTranscriptionMode::LocalWhisper, std::nullopt, 0, false},
        {SpeechTranscriptionMode::LocalWhisper, std::nullopt, 1'000'000, false},
        {SpeechTranscriptionMode::LocalWhisper, std::nullopt, 1'000'001, true},
        {SpeechTranscriptionMode::LocalWhisper, "tiny.en", 1'000'001, true},
        {SpeechTranscriptionMode::LocalWhisper, "unknown", 1'000'001, true},
        {SpeechTranscriptionMode::OpenaiApi, std::nullopt, 1'000'001, false},
        {SpeechTranscriptionMode::GroqApi, "tiny.en", 1'000'001, false},
    };
    // Saved once before the loop, so each row expects a Groq key and no OpenAI key.
    ASSERT_EQ(f.call("set_groq_transcription_api_key", R"({"key":"gsk"})"), resolved("null"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(speech_transcription_mode_text(c.mode)) + " " + c.model.value_or("-") + " " +
                     std::to_string(c.file_bytes));
        // Removes the model of the previous row; otherwise a row without a file could find an old
        // one.
        std::filesystem::remove_all(f.dir / "models");
        if (c.file_bytes) {
            // Comparing an empty optional with a string gives false, so no selection and "unknown"
            // both take the base file.
            const std::string file = c.model == "tiny.en" ? "ggml-tiny.en.bin" : "ggml-base.en.bin";
            write_file(f.dir / "models" / file, "");
            // Stretches the empty file to the wanted length without writing a megabyte of data;
            // its size is enough for the status.
            std::filesystem::resize_file(f.dir / "models" / file, c.file_bytes);
        }
        change_config([&](HalvoConfig& config) {
            config.ui.speechTranscriptionMode = c.mode;
            config.ui.speechModel = c.model;
        });
        // Keys are added in the order the answer has them, because ordered_json keeps insertion
        // order and the texts are compared whole.
        nlohmann::ordered_json want;
        want["groqKeyPresent"] = true;
        want["groqModel"] = "whisper-large-v3-turbo";
        want["localAvailable"] = c.local_available;
        want["localModelId"] = c.model.value_or("base.en");
        want["mode"] = std::string(speech_transcription_mode_text(c.mode));
        want["openaiKeyPresent"] = false;
        want["openaiModel"] = "gpt-4o-mini-transcribe";
        EXPECT_EQ(f.call("get_transcription_status"), resolved(want.dump()));
    }
}

TEST_F(TelegramLinkCommandsTest, UnreadableSecretStoreReportsNoKeys) {
    ASSERT_EQ(f.call("set_openai_transcription_api_key", R"({"key":"sk"})"), resolved("null"));
    // The stored key is still in the file but can no longer be decrypted. The status must answer
    // with false flags and not reject, so a false flag does not prove that no key was saved.
    f.env.set("HALVO_SECRETS_PASSPHRASE", "wrong");
    Answer answer = f.call("get_transcription_status");
    ASSERT_EQ(answer.kind, Answer::Kind::Resolve);
    auto status = nlohmann::json::parse(answer.text);
    EXPECT_FALSE(status["openaiKeyPresent"]);
    EXPECT_FALSE(status["groqKeyPresent"]);
}

}  // namespace
}  // namespace halvo::testing
