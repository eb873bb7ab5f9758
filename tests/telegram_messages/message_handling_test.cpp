// The bot's handling of single updates against a stand-in Bot API on 127.0.0.1, a real index
// database, a real vault in a temporary folder and, for cloud transcription, a stand-in service:
// who is answered, the bot commands, voice and audio replies, imported files, the privacy guard,
// answers from memory, and how the AI run is watched. Runs that reach a provider are covered end
// to end through halvo-cli.
#include "telegram_messages/message_handling.h"

#include <thread>

#include <gtest/gtest.h>

#include "attachment_store/portable_store.h"
#include "attachments/pdf_fixtures.h"
#include "config/config_file.h"
#include "core/sha256.h"
#include "http/local_server.h"
#include "index/open_database.h"
#include "runs/run_completion.h"
#include "runs/runs_fixture.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"
#include "telegram/fake_bot_api.h"
#include "telegram_messages/telegram_downloads.h"
#include "telegram/privacy_guard.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t k_user = 7;
constexpr int64_t k_chat = 70;

// Sender and chat default to the linked pair, so a bare call gives a message that is let in. Both
// are written over whatever the fields held; a test that needs a group or no sender changes the
// returned object.
json private_message(json fields, int64_t from = k_user, int64_t chat = k_chat) {
    fields["chat"] = {{"id", chat}, {"type", "private"}};
    fields["from"] = {{"id", from}};
    return fields;
}

// The update takes the way of a polled one, through JSON text and the reader, so the handler gets
// what the reader makes of it and not a hand-built value. A null message leaves the key out, which
// gives an update of a kind the bot does not handle.
TelegramUpdate update_of(int64_t id, const json& message) {
    json update = {{"update_id", id}};
    if (!message.is_null()) update["message"] = message;
    auto updates = read_telegram_updates(parse_json_text(json::array({update}).dump()).value());
    EXPECT_TRUE(updates.ok()) << updates.error().to_string();
    return updates.value().at(0);
}

class MessageHandlingTest : public ::testing::Test {
protected:
    // Sets up the vault, database, linked configuration and secret store before a test sends its
    // first update.
    MessageHandlingTest() {
        fs::create_directories(vault);
        auto db = open_database(dir / "index.db", 8);
        EXPECT_TRUE(db.ok()) << db.error().to_string();
        HalvoConfig config = default_config();
        config.notesDir = vault.string();
        config.telegram.enabled = true;
        config.telegram.linkedUserId = k_user;
        config.telegram.linkedChatId = k_chat;
        // With no provider enabled, an ordinary message ends in k_telegram_no_provider_error,
        // which lets a test check the steps before a run without starting one.
        for (auto& provider : config.providers) provider.enabled = false;
        // The opened connection is released into the state, which owns it from here on.
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection(db.value().release()), config);
        app->states().manage(state);
        env.set("HALVO_SECRET_BACKEND", "age");
        env.set("HALVO_SECRETS_FILE", (dir / "secrets.age").string());
        env.set("HALVO_SECRETS_PASSPHRASE", "test passphrase");
        // Downloads go to a temporary folder of this test alone, so counting what
        // telegram_downloads finds there shows leftovers of this test and no other.
        fs::create_directories(temp);
        env.set("TMPDIR", temp.string());
    }
    ~MessageHandlingTest() override { tasks->wait_idle(); }

    TelegramBotApi api() const {
        return TelegramBotApi(fake.base_url(), fake.token(), make_telegram_http_client(fake.base_url()));
    }
    Result<void> handle(int64_t id, const json& message, const TelegramRunWatch& watch = {}) {
        return handle_telegram_update(*app, api(), update_of(id, message), watch);
    }
    // Holds the texts sent since the test began, oldest first. A test that loops over cases notes
    // the size before each one and looks at what came after.
    std::vector<std::string> replies() {
        std::vector<std::string> out;
        for (const auto& call : fake.calls_of("sendMessage")) out.push_back(call.body["text"]);
        return out;
    }
    // The assertion leaves just this helper on failure; the calling test goes on with the old
    // configuration and the failure recorded.
    void change(const std::function<void(HalvoConfig&)>& edit) {
        auto saved = update_config(*state, [&](HalvoConfig& config) -> Result<void> {
            edit(config);
            return {};
        });
        ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    }
    // A copy taken at the time of the call: values read from it do not follow later updates, so
    // tests call it again after each one.
    HalvoConfig config() { return state->copy_config().value(); }
    // Returns text, which is why the counting queries cast their result to TEXT and are compared
    // with "0" or "1".
    std::string column(const std::string& sql) {
        return state->with_db([&](sqlite3& db) -> Result<std::string> { return query_text(db, sql); }).value();
    }
    // Only that kind enabled (added when the list lacks it); "none" turns every provider off.
    void enable_provider(const std::string& kind) {
        change([&](HalvoConfig& c) {
            bool found = false;
            for (auto& provider : c.providers) {
                provider.enabled = provider.kind == kind;
                found = found || provider.enabled;
            }
            // Nothing matches "none" either, so without the second test a provider of that kind
            // would be added and enabled.
            if (found || kind == "none") return;
            ProviderConfig provider;
            provider.kind = kind;
            provider.enabled = true;
            c.providers.push_back(provider);
        });
    }

    // The order of these members matters: vault and temp are built from dir, and app takes the
    // pool in tasks. They are destroyed in reverse, so the folder goes last.
    TempDir dir;
    fs::path vault = dir / "vault";
    fs::path temp = dir / "tmp";
    ScopedEnv env;
    FakeBotApi fake;
    std::shared_ptr<TaskPool> tasks = std::make_shared<TaskPool>(2);
    std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(std::make_shared<NullEmitter>(), tasks);
    std::shared_ptr<AppState> state;
};

TEST_F(MessageHandlingTest, EveryUpdateRaisesTheOffsetWhichNeverGoesDown) {
    ASSERT_OK(handle(41, json()));
    EXPECT_EQ(config().telegram.pollOffset, 42u) << "an update without message is confirmed too";
    // Update 12 alone would give 13; the higher 42 has to stay, or updates already handled would
    // be asked for again.
    ASSERT_OK(handle(12, private_message({{"text", "/help"}})));
    EXPECT_EQ(config().telegram.pollOffset, 42u);
    // Read back from the file, since the offset must outlast the process.
    EXPECT_EQ(load_config(dir / ".halvo.json").value().telegram.pollOffset, 42u);
}

TEST_F(MessageHandlingTest, OnlyTheLinkedUserInTheLinkedChatIsAnswered) {
    struct Case {
        const char* name;
        json message;
        std::vector<std::string> want;
    };
    // Sent by the linked user with the linked chat's id, so the chat type alone is what keeps it
    // unanswered.
    json group = private_message({{"text", "/link ABCD1234"}});
    group["chat"]["type"] = "group";
    json no_sender = private_message({{"text", "/help"}});
    no_sender.erase("from");
    // Ignored messages still succeed, they just send nothing. /link is the one command open to
    // strangers, since nobody is linked before it, and it is matched after trimming and without
    // regard to case.
    const Case cases[] = {
        {"group chat, even /link", group, {}},
        {"another user", private_message({{"text", "/help"}}, 8, k_chat), {}},
        {"the linked user in another chat", private_message({{"text", "/help"}}, k_user, 71), {}},
        {"no sender", no_sender, {}},
        {"/link from anybody in private", private_message({{"text", " /LINK abc"}}, 8, 80),
         {"No pending link code is active. Generate one from Halvo settings first."}},
        {"the linked pair", private_message({{"text", "/help "}}), {std::string(k_telegram_help_reply)}},
    };
    int64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = replies().size();
        ASSERT_OK(handle(id++, c.message));
        std::vector<std::string> sent = replies();
        // Compares just the replies of this case; an empty slice is the proof of silence.
        EXPECT_EQ(std::vector<std::string>(sent.begin() + before, sent.end()), c.want);
    }
}

TEST_F(MessageHandlingTest, BotCommands) {
    change([](HalvoConfig& c) {
        // The size counts characters, not bytes: "User: café" is 10, the line break 1 and
        // "Assistant: ok" 13, together 24, while the é takes two bytes in UTF-8.
        c.telegram.rollingSummary = "User: caf\u00e9\nAssistant: ok";
        c.telegram.recentTurns = {{"user", "a"}, {"assistant", "b"}, {"user", "c"}};
        c.telegram.activeHalvoSessionId = "s1";
        c.telegram.exchangeCount = 5;
    });
    ASSERT_OK(handle(1, private_message({{"text", "/status"}})));
    EXPECT_EQ(replies().back(),
              "Linked to this private chat.\nProvider: not configured\nRecent memory: 3 turns\nSummary size: 24 chars");
    enable_provider("anthropic-api");
    change([](HalvoConfig& c) { c.telegram.botProvider = "claude-cli"; });  // not allowed: passed over
    ASSERT_OK(handle(2, private_message({{"text", " /status"}})));
    EXPECT_TRUE(replies().back().starts_with("Linked to this private chat.\nProvider: anthropic-api\n")) << replies().back();

    ASSERT_OK(handle(3, private_message({{"text", "/forget"}})));
    EXPECT_EQ(replies().back(), k_telegram_forget_reply);
    // Forgetting has to empty summary, session, turns and counter together; a session left behind
    // would carry the old conversation into the next run.
    const TelegramIntegrationConfig t = config().telegram;
    EXPECT_FALSE(t.rollingSummary);
    EXPECT_FALSE(t.activeHalvoSessionId);
    EXPECT_TRUE(t.recentTurns.empty());
    EXPECT_EQ(t.exchangeCount, 0u);
    EXPECT_EQ(t.linkedUserId, k_user) << "the link stays";

    // A command word in capitals, or as a caption, is an ordinary message: with no allowed
    // provider it ends without an answer.
    enable_provider("none");
    const size_t before = replies().size();
    auto ordinary = handle(4, private_message({{"text", "/Help"}}));
    ASSERT_FALSE(ordinary.ok());
    EXPECT_EQ(ordinary.error().message(), k_telegram_no_provider_error);
    EXPECT_EQ(replies().size(), before);
    // One for the whole test, so /status and /forget before it showed no typing.
    EXPECT_EQ(fake.calls_of("sendChatAction").size(), 1u) << "typing was shown first";
}

TEST_F(MessageHandlingTest, ChoosingTheProvider) {
    struct Case {
        const char* name;
        std::optional<std::string> bot_provider;
        std::vector<std::pair<std::string, bool>> providers;  // kind, enabled
        std::optional<std::string> want;
    };
    // The preferred kind must be both allowed for the bot and enabled; failing either, the first
    // allowed and enabled entry in list order is taken. In the fourth case claude-cli stands first
    // and is enabled but not allowed, so anthropic-api follows. A capital letter or a trailing
    // blank makes a kind unknown.
    const Case cases[] = {
        {"preferred and enabled", "openrouter-api", {{"openai-api", true}, {"openrouter-api", true}}, "openrouter-api"},
        {"preferred but off", "openrouter-api", {{"openai-api", true}, {"openrouter-api", false}}, "openai-api"},
        {"preferred not allowed", "codex-cli", {{"codex-cli", true}, {"halvo-cloud", true}}, "halvo-cloud"},
        {"no preference, first allowed", std::nullopt, {{"claude-cli", true}, {"anthropic-api", true}}, "anthropic-api"},
        {"kinds compared exactly", std::nullopt, {{"OpenAI-API", true}, {"openai-api ", true}}, std::nullopt},
        {"nothing enabled", "openai-api", {{"openai-api", false}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalvoConfig config = default_config();
        config.telegram.botProvider = c.bot_provider;
        config.providers.clear();
        for (const auto& [kind, enabled] : c.providers) {
            ProviderConfig provider;
            provider.kind = kind;
            provider.enabled = enabled;
            config.providers.push_back(provider);
        }
        EXPECT_EQ(choose_telegram_provider(config), c.want);
    }
}

TEST_F(MessageHandlingTest, VoiceThatCannotBeTranscribedGetsItsReplyAndNoRun) {
    LocalServer groq;
    // The service's error names a model that does not exist, close to the wording for a missing
    // local model, to show that the two are told apart.
    groq.server().Post("/openai/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content(R"({"error":{"message":"The model `whisper-large-v3-turbo` does not exist"}})",
                             "application/json");
    });
    env.set("HALVO_GROQ_TRANSCRIPTION_BASE_URL", groq.base_url());
    // Points at this machine, so no case can reach the real service.
    env.set("HALVO_OPENAI_TRANSCRIPTION_BASE_URL", "http://127.0.0.1:1");
    // set_file answers the question for a file's path, serve_file delivers the bytes. The id
    // "missing" gets neither, which yields the download failure of the last case.
    fake.set_file("voice-1", "voice/file_1.oga");
    fake.serve_file("voice/file_1.oga", {200, "OggS not really an opus stream"});
    fake.set_file("audio-1", "music/file_2.mp3");
    fake.serve_file("music/file_2.mp3", {200, "ID3 not really audio"});
    // Enabled so that the zero runs counted at the end come from the failed transcription and not
    // from a missing provider.
    enable_provider("openai-api");

    struct Case {
        const char* name;
        SpeechTranscriptionMode mode;
        std::optional<std::string> groq_key;
        json media;
        std::string want_prefix;
    };
    // The order counts: a Groq key stored by the fourth case stays for those after it, so the case
    // that needs it missing has to come earlier. The caption "listen" does not become a message of
    // its own when the voice fails; one reply is sent.
    const Case cases[] = {
        {"OpenAI key missing", SpeechTranscriptionMode::OpenaiApi, std::nullopt, {{"voice", {{"file_id", "voice-1"}}}},
         std::string(k_telegram_openai_key_missing_reply)},
        {"Groq key missing", SpeechTranscriptionMode::GroqApi, std::nullopt, {{"voice", {{"file_id", "voice-1"}}}},
         std::string(k_telegram_groq_key_missing_reply)},
        {"local decoder cannot read it", SpeechTranscriptionMode::LocalWhisper, std::nullopt,
         {{"voice", {{"file_id", "voice-1"}}}, {"caption", "listen"}}, std::string(k_telegram_local_format_reply)},
        {"a cloud error naming a model is not the local model", SpeechTranscriptionMode::GroqApi, "gsk-secret",
         {{"audio", {{"file_id", "audio-1"}}}},
         "I couldn't transcribe that voice message: Groq transcription failed (404 Not Found): "},
        {"download failure", SpeechTranscriptionMode::GroqApi, "gsk-secret", {{"voice", {{"file_id", "missing"}}}},
         "I couldn't transcribe that voice message: Telegram did not return a file path."},
    };
    int64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change([&](HalvoConfig& config) { config.ui.speechTranscriptionMode = c.mode; });
        if (c.groq_key) ASSERT_OK(set_secret("speech", "groq_api_key", *c.groq_key));
        const size_t before = replies().size();
        ASSERT_OK(handle(id++, private_message(c.media)));
        std::vector<std::string> sent = replies();
        ASSERT_EQ(sent.size(), before + 1);
        // Compared by its start, because a cloud failure goes on with the service's own text.
        EXPECT_TRUE(sent.back().starts_with(c.want_prefix)) << sent.back();
        EXPECT_EQ(sent.back().find(k_telegram_local_model_reply), std::string::npos);
        EXPECT_EQ(telegram_downloads(temp).size(), 0u) << "the download is removed";
    }
    EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM ai_runs"), "0");
}

TEST_F(MessageHandlingTest, TranscriptionErrorsLeaveNoPathSecretOrTokenForTheChat) {
    const TelegramBotApi bot = api();
    // Paths given as plain text, not the fixture's folders: the function gets them as arguments
    // and cuts paths below them to the file name.
    const fs::path data = "/home/someone/.local/share/halvo";
    const fs::path temp = "/tmp";
    struct Case {
        const char* name;
        std::string error;
        std::string want;
    };
    const std::string prefix(k_telegram_transcription_failed_prefix);
    // Errors of the local model become one fixed reply that drops their path, while a service's
    // "model ... not found" keeps its text behind the prefix. In the others just the delicate part
    // is replaced, and the "bot" before the token stays. A text that names a secret, as "API key"
    // does, is masked whole after the prefix.
    const Case cases[] = {
        {"model missing", "model not found at /home/someone/.local/share/halvo/models/ggml-base.en.bin",
         std::string(k_telegram_local_model_reply)},
        {"model refused", "failed to load whisper model: Failed to create a new whisper context.",
         std::string(k_telegram_local_model_reply)},
        {"a service naming its model", "OpenAI transcription failed (404 Not Found): model gpt-4o-mini-transcribe not found",
         prefix + "OpenAI transcription failed (404 Not Found): model gpt-4o-mini-transcribe not found"},
        {"paths cut to the file name",
         "reading /tmp/halvo_telegram_0f1e_voice.oga: No such file; see /home/someone/.local/share/halvo/logs/x.log",
         prefix + "reading halvo_telegram_0f1e_voice.oga: No such file; see x.log"},
        {"bearer value", "upload refused: Bearer sk-live-abcdef123456", prefix + "upload refused: Bearer [redacted]"},
        {"bot token", "fetching https://api.example.org/file/bot" + fake.token() + "/voice/x.oga failed",
         prefix + "fetching https://api.example.org/file/bot<redacted>/voice/x.oga failed"},
        {"contact data", "quota of ann@example.com exceeded", prefix + "quota of [redacted email] exceeded"},
        {"a text naming a secret", "Incorrect API key provided: gsk_abc", prefix + "[redacted sensitive content]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(telegram_transcription_reply(c.error, bot, data, temp), c.want);
    }
}

TEST_F(MessageHandlingTest, DocumentsAndTheLargestPhotoAreImportedThenRemoved) {
    const fs::path jpeg = dir / "red.jpg";
    // A real JPEG is needed, since the import decodes the picture; the test therefore depends on
    // ffmpeg being installed.
    run_tool("ffmpeg -nostdin -y -loglevel error -f lavfi -i color=red:s=32x32 -frames:v 1 " + shell_quote(jpeg.string()));
    fake.set_file("small", "photos/small.jpg");
    fake.set_file("big-first", "photos/big-first.jpg");
    fake.set_file("big-last", "photos/big-last.jpg");
    fake.serve_file("photos/big-last.jpg", {200, read_file(jpeg)});
    fake.set_file("doc", "documents/file_9.pdf");
    fake.serve_file("documents/file_9.pdf", {200, pdf_with_text("Quarterly otter census")});
    // Of the photo sizes the largest file_size wins, and on a tie the later entry: both big ones
    // have 20000, so big-last is fetched and the other two never are.
    json message = private_message({{"document", {{"file_id", "doc"}, {"file_name", "census.pdf"}}},
                                    {"photo",
                                     {{{"file_id", "small"}, {"file_size", 1000}},
                                      {{"file_id", "big-first"}, {"file_size", 20000}},
                                      {{"file_id", "big-last"}, {"file_size", 20000}}}}});
    auto handled = handle(1, message);
    // The error comes after the import, so the records checked below exist although the message
    // gets no answer.
    ASSERT_FALSE(handled.ok()) << "no provider is enabled";
    EXPECT_EQ(handled.error().message(), k_telegram_no_provider_error);

    std::vector<std::string> files;
    for (const auto& call : fake.calls_of("file")) files.push_back(call.body.get<std::string>());
    // Lists the downloads in order: the document first, then a single photo.
    EXPECT_EQ(files, (std::vector<std::string>{"documents/file_9.pdf", "photos/big-last.jpg"}));
    // Sorted inside the subquery, so the text does not depend on the order of import.
    EXPECT_EQ(column("SELECT group_concat(mime_type, ',') FROM (SELECT mime_type FROM attachments ORDER BY mime_type)"),
              "application/pdf,image/jpeg");
    EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM attachments WHERE extracted_text LIKE '%otter census%'"), "1");
    EXPECT_EQ(telegram_downloads(temp).size(), 0u);
    EXPECT_EQ(fake.calls_of("sendChatAction").size(), 1u);
}

TEST_F(MessageHandlingTest, FilesNamedAsPicturesAreDecodedOnlyWhenTheyAreOnes) {
    // A PDF sent as "x.png" and a "photo" that is an SVG: both kept as plain attachments, neither
    // rendered; the reason stands in their records.
    const std::string pdf = pdf_with_text("a document posing as a picture");
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\"/>";
    fake.set_file("doc", "documents/file_3.png");
    fake.serve_file("documents/file_3.png", {200, pdf});
    fake.set_file("pic", "photos/file_4.jpg");
    fake.serve_file("photos/file_4.jpg", {200, svg});
    auto handled = handle(1, private_message({{"document", {{"file_id", "doc"}, {"file_name", "x.png"}}},
                                              {"photo", {{{"file_id", "pic"}, {"file_size", 1000}}}}}));
    ASSERT_FALSE(handled.ok()) << "no provider is enabled";
    // The recorded types follow the names, not the bytes: the PDF sent as x.png stands as
    // image/png and the SVG as image/jpeg.
    EXPECT_EQ(column("SELECT group_concat(mime_type, ',') FROM (SELECT mime_type FROM attachments ORDER BY mime_type)"),
              "image/jpeg,image/png");
    for (const std::string& bytes : {pdf, svg}) {
        // Records are found by the SHA-256 of the bytes sent, so a hit also shows that the file
        // was stored unchanged.
        auto loaded = load_portable_attachment_record(vault, sha256_hex(bytes));
        ASSERT_TRUE(loaded.ok() && loaded.value());
        // A failed picture still leaves one entry, which carries the status and the reason.
        ASSERT_EQ(loaded.value()->record.imageDerivatives.size(), 1u);
        const auto& entry = loaded.value()->record.imageDerivatives[0];
        EXPECT_EQ(entry.status, "generation_failed");
        EXPECT_EQ(entry.errorMessage,
                  "reading original image header from memory: loading image from memory buffer: content is not a "
                  "JPEG, PNG, GIF, WebP or HEIC/HEIF image");
    }
}

TEST_F(MessageHandlingTest, FailedImportsEndWithoutAnswerAndLeaveNoDownload) {
    fake.set_file("doc", "documents/file_1.bin");
    // The literal is split after \x7f because E is a hex digit and would be read into the escape.
    // The length 7 covers that byte, ELF and the three bytes after it; 64 zero bytes follow.
    fake.serve_file("documents/file_1.bin", {200, std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0')});
    auto handled = handle(1, private_message({{"document", {{"file_id", "doc"}}}, {"caption", "keep this"}}));
    // The caption is not handled alone when its file fails: the whole message ends with the import
    // error and nothing is sent to the chat.
    ASSERT_FALSE(handled.ok());
    EXPECT_TRUE(handled.error().message().starts_with("Unsupported file type")) << handled.error().message();
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(telegram_downloads(temp).size(), 0u);

    // A photo without file_size is still picked. Its failed download comes back as an error,
    // whereas a voice message with the same failure gets a reply.
    auto missing = handle(2, private_message({{"photo", {{{"file_id", "gone"}}}}}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Telegram did not return a file path.");
}

TEST_F(MessageHandlingTest, NothingToAnswerStaysSilent) {
    // A sticker brings no text or file the bot handles, and a text of blanks counts as none. Both
    // end in success before typing is shown, even though no provider is enabled.
    ASSERT_OK(handle(1, private_message({{"sticker", {{"file_id", "st"}}}})));
    ASSERT_OK(handle(2, private_message({{"text", "   "}})));
    EXPECT_TRUE(fake.calls_of("sendMessage").empty());
    EXPECT_TRUE(fake.calls_of("sendChatAction").empty());
}

TEST_F(MessageHandlingTest, GuardAndMemoryAnswerWithoutARun) {
    // With a provider enabled an ordinary question could start a run, so the empty run table at
    // the end shows that guard and memory answered by themselves.
    enable_provider("openai-api");
    change([](HalvoConfig& c) {
        c.telegram.recentTurns = {{"user", "save my idea"}, {"assistant", "Done.\nSaved to: `inbox/idea.md`"}};
    });
    ASSERT_OK(handle(1, private_message({{"text", "What is Anna's phone number?"}})));
    EXPECT_EQ(replies().back(), k_telegram_privacy_refusal);
    EXPECT_EQ(config().telegram.recentTurns.size(), 2u) << "a refusal is not remembered";

    ASSERT_OK(handle(2, private_message({{"text", "Where did you save that?"}})));
    EXPECT_EQ(replies().back(), "I saved it to inbox/idea.md.");
    const auto turns = config().telegram.recentTurns;
    // The two turns from before plus the question and its answer; the refused question in between
    // added none.
    ASSERT_EQ(turns.size(), 4u);
    EXPECT_EQ(turns[2].content, "Where did you save that?");
    EXPECT_EQ(turns[3].content, "I saved it to inbox/idea.md.");
    EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM ai_runs"), "0");
}

TEST_F(MessageHandlingTest, WatchingTheRun) {
    // Writes the row of a running run straight to the database, with no provider behind it, so its
    // state changes just when the test closes it.
    auto insert = [&](const std::string& run_id) {
        ASSERT_OK(state->with_db([&](sqlite3& db) -> Result<void> {
            start_run(db, run_id, "session-" + run_id, "openai-api");
            return {};
        }));
    };
    const TelegramBotApi bot = api();

    // A run that stays running is given up after exactly 360 checks.
    insert("stuck");
    int checks = 0;
    // The hook is called after each check that finds the run unfinished, so counting its calls
    // counts the checks. The zero interval keeps 360 of them quick.
    TelegramRunWatch quick{.max_checks = 360, .interval = std::chrono::milliseconds(0),
                           .after_unfinished_check = [&](int) { ++checks; }};
    auto stuck = wait_for_telegram_run(*state, bot, "stuck", quick);
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error().message(), k_telegram_run_timeout_error);
    EXPECT_EQ(checks, 360);

    // Closed while the 360th wait is pending: the last check still sees it.
    insert("late");
    quick.after_unfinished_check = [&](int check) {
        // Checks are numbered from 0, so 359 is the 360th. A watcher that gave up straight after
        // its last wait would report a timeout here and miss the answer.
        if (check == 359) ASSERT_OK(finish_ai_run(*state, "late", std::nullopt, "completed", std::nullopt, "on time"));
    };
    auto late = wait_for_telegram_run(*state, bot, "late", quick);
    ASSERT_OK(late);
    EXPECT_EQ(late.value().assistant_response, "on time");

    // How other ends are told.
    struct Case {
        const char* status;
        std::optional<std::string> error;
        std::string want;
    };
    // The run's own error text is passed on when it has one; without it the message is made from
    // the status, as for auth_required.
    const Case ends[] = {{"failed", "provider said no", "provider said no"},
                         {"auth_required", std::nullopt, "AI run ended with status auth_required"},
                         {"aborted", "User aborted request", "User aborted request"}};
    for (const auto& c : ends) {
        SCOPED_TRACE(c.status);
        const std::string run_id = std::string("end-") + c.status;
        insert(run_id);
        ASSERT_OK(finish_ai_run(*state, run_id, std::nullopt, c.status, c.error, std::nullopt));
        // The watch still carries the hook that closes "late", but these runs have ended before
        // the first check, so it is not reached.
        auto ended = wait_for_telegram_run(*state, bot, run_id, quick);
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error().message(), c.want);
    }

    // A close wakes the watcher at once: with an hour between checks this returns only if the
    // close announced itself.
    insert("woken");
    // The thread is joined inside the hook, so the run is closed after the first check and before
    // the wait begins. The watcher must notice a signal given in that gap; if it were lost, the
    // test would sit for an hour.
    TelegramRunWatch slow{.max_checks = 2, .interval = std::chrono::hours(1), .after_unfinished_check = [&](int) {
                              std::thread([&] {
                                  ASSERT_OK(finish_ai_run(*state, "woken", std::nullopt, "completed", std::nullopt, "hi"));
                              }).join();
                          }};
    auto woken = wait_for_telegram_run(*state, bot, "woken", slow);
    ASSERT_OK(woken);
    EXPECT_EQ(woken.value().assistant_response, "hi");

    // No database: its error.
    ASSERT_OK(state->install_db(DbConnection{}));
    auto closed = wait_for_telegram_run(*state, bot, "stuck", quick);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "database not initialized");
}

}  // namespace
}  // namespace halvo::testing
