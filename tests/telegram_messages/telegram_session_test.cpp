// The bot end to end: halvo-cli --sidecar --telegram with the real halvo-sidecar of this build, a
// stand-in Bot API and a fake OpenAI-compatible provider on 127.0.0.1, a vault with notes and a
// real index file. A chat is linked, served, remembered and guarded; voice notes, photos and
// documents reach the provider's request.
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "core/utf8.h"
#include "attachments/pdf_fixtures.h"
#include "http/local_server.h"
#include "index/open_database.h"
#include "run_start/cli_session.h"
#include "runs/runs_fixture.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"
#include "speech/speech_models.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"
#include "support/test_whisper_model.h"
#include "telegram/conversation_memory.h"
#include "telegram/fake_bot_api.h"
#include "telegram_messages/telegram_downloads.h"
#include "telegram/privacy_guard.h"
#include "telegram_messages/message_handling.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// The two ids differ so that a mix-up of user id and chat id shows up. The test also sends from
// user 8, chat 80 and chat 71, none of which may be served.
constexpr int64_t k_user = 7;
constexpr int64_t k_chat = 70;

// The `fields` argument is a copy, completed with the sender and the chat. With the defaults it is
// a private message from the linked user; a test overrides one argument at a time to step outside
// the link.
json message_from(json fields, int64_t from = k_user, int64_t chat = k_chat, std::string type = "private") {
    fields["chat"] = {{"id", chat}, {"type", type}};
    fields["from"] = {{"id", from}};
    return fields;
}

// The 14 rules as the prompt starts with them.
std::string bot_rules() {
    // Builds a whole prompt around a placeholder message and cuts it where the user's message
    // begins. The result is compared with a real request as one unbroken run of text, so the rules
    // must come before any added section there. If the heading were renamed, find() would give
    // npos and substr() would keep the whole prompt, placeholder included, so the comparison would
    // fail.
    std::string prompt = telegram_bot_rules("x", "", "", 0);
    return prompt.substr(0, prompt.find("\n\n## User Message"));
}

class TelegramSession : public ::testing::Test {
protected:
    // The index file exists before any session starts, and the local handle is closed again when
    // the constructor ends. A failure throws because GoogleTest's fatal assertions cannot be used
    // in a constructor. The secret settings apply to the test process itself, so set_secret() here
    // and the started program use the same file and passphrase. The temporary folder must exist
    // too, since listing a missing one throws.
    TelegramSession() {
        fs::create_directories(m_vault);
        auto db = open_database(m_data / "index.db", 8);
        if (!db.ok()) throw std::runtime_error(db.error().to_string());
        m_env.set("HALVO_SECRET_BACKEND", "age");
        m_env.set("HALVO_SECRETS_FILE", (m_data / ".halvo.secrets.age").string());
        m_env.set("HALVO_SECRETS_PASSPHRASE", "test passphrase");
        fs::create_directories(m_temp);
    }

    // The only provider is the fake one: "/v1" here plus the chat path gives the
    // "/v1/chat/completions" that `m_openai` is set up with. The relative names match `m_vault`
    // and the index file that the constructor creates in the data folder.
    HalvoConfig base_config() {
        HalvoConfig config = default_config();
        config.notesDir = "vault";
        config.dbPath = "index.db";
        ProviderConfig openai;
        openai.kind = "openai-api";
        openai.enabled = true;
        openai.apiKey = "sk-test-secret";
        openai.baseUrl = m_openai.base_url() + "/v1";
        openai.model = "test-model";
        config.providers = {openai};
        config.telegram.enabled = true;
        return config;
    }
    void write_config(const HalvoConfig& config) { ASSERT_OK(write_config_json(config, m_data / ".halvo.json")); }
    // Reads the file afresh on every call, so it shows what the running program has saved by then.
    HalvoConfig saved_config() { return load_config(m_data / ".halvo.json").value(); }

    // Can be called again in one test: the configuration, index and secrets stay in `m_data`, and
    // the fakes keep their recorded calls. Extra variables go in through `env`; the fixed ones are
    // appended after them.
    std::unique_ptr<CliSession> start(std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("HALVO_TELEGRAM_BOT_TOKEN", m_fake.token());
        env.emplace_back("HALVO_TELEGRAM_API_BASE_URL", m_fake.base_url());
        env.emplace_back("HALVO_SECRET_BACKEND", "age");
        env.emplace_back("HALVO_SECRETS_FILE", (m_data / ".halvo.secrets.age").string());
        env.emplace_back("HALVO_SECRETS_PASSPHRASE", "test passphrase");
        env.emplace_back("TMPDIR", m_temp.string());
        return std::make_unique<CliSession>(m_data, std::vector<std::string>{"--telegram"}, std::move(env));
    }

    // Ids rise by one with each message, starting at 101, so `m_update` is always the id of the
    // newest one. The poll offset is checked against it.
    void send(json message) { m_fake.queue_update(json{{"update_id", ++m_update}, {"message", std::move(message)}}); }
    // Waits until `count` messages were sent in all; answers their texts.
    std::vector<std::string> replies(size_t count) {
        // `count` covers the whole test, not the time since the last call, and more messages than
        // that may come back; tests that need an exact number check the size themselves. After a
        // timeout the texts that did arrive are still returned.
        EXPECT_TRUE(m_fake.wait_until([&](FakeBotApi& f) { return f.calls_of("sendMessage").size() >= count; }))
            << "waiting for reply " << count;
        std::vector<std::string> out;
        for (const auto& call : m_fake.calls_of("sendMessage")) {
            // Checked for every message on each call, so a reply to any chat but the linked one
            // fails the test wherever it happens.
            EXPECT_EQ(call.body["chat_id"], k_chat);
            out.push_back(call.body["text"]);
        }
        return out;
    }
    // The user message of the provider's request `index`.
    std::string asked(size_t index) {
        // Indexes start at 0 and run on across sessions. For an index past the end the answer is a
        // readable text, so the caller's comparison fails with that text instead of reading
        // outside the list.
        auto requests = m_openai.requests();
        if (index >= requests.size()) return "no request " + std::to_string(index);
        return requests[index]["messages"].back()["content"];
    }
    // Opens its own connection to the index file while the program may be running. An error comes
    // back as the text, so a failed query shows its reason in the failed comparison.
    std::string column(const std::string& sql) {
        auto db = open_database(m_data / "index.db", 8);
        return db.ok() ? query_text(*db.value().handle(), sql) : db.error().to_string();
    }

    // Members are initialised in this order, and the three paths are built from `m_dir`, so it has
    // to stay first. It is also destroyed last, after the fakes.
    TempDir m_dir;
    fs::path m_data = m_dir / "data";
    fs::path m_vault = m_data / "vault";
    fs::path m_temp = m_dir / "tmp";
    ScopedEnv m_env;
    FakeBotApi m_fake;
    FakeProvider m_openai{"/v1/chat/completions"};
    int64_t m_update = 100;
};

TEST_F(TelegramSession, ALinkedChatIsServedRememberedAndGuarded) {
    write_file(m_vault / "Otters.md", "# Otters\n\nRiver otters hold paws while they sleep so they do not drift apart.\n");
    write_config(base_config());
    std::string long_reply;
    // 40 lines of 100 characters and 39 line breaks make 4039 characters, more than one piece of
    // 3500 can hold. 34 lines take 3433 characters and 35 would take 3534, so a cut between lines
    // leaves at most 34 in the first piece.
    for (int i = 0; i < 40; ++i) long_reply += (i ? "\n" : "") + std::string(100, char('a' + i % 26));
    // One answer for each of the five questions below, in order. The last names a saved file,
    // which the later question about the saved place depends on.
    m_openai.script({answer({long_reply}), answer({"Second."}), answer({"Third."}), answer({"Fourth."}),
                     answer({"Noted.\nSaved to: `inbox/otters.md`"})});
    auto cli = start();
    // Indexes the note written above; without this the question about otters would find no
    // context.
    cli->call_ok("sync", json::object());

    const std::string code = cli->call_ok("generate_telegram_link_code", json::object());
    std::string lower = code;
    // The code is sent in lower case and the command in upper case, so linking has to ignore case
    // in both. The cast matters because tolower() is undefined for negative char values.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    send(message_from({{"text", "/LINK " + lower}}));
    EXPECT_EQ(replies(1).back(), "Halvo is now linked to this private chat.");
    // Read right after the reply, so the link must be on disk before the reply goes out.
    EXPECT_EQ(saved_config().telegram.linkedUserId, k_user);

    // Another user, the linked user elsewhere and a group chat get nothing; updates are handled in
    // order, so the answer to the last one shows the others were passed over.
    send(message_from({{"text", "/help"}}, 8, 80));
    send(message_from({{"text", "/help"}}, k_user, 71));
    send(message_from({{"text", "/help"}}, k_user, -100, "group"));
    send(message_from({{"text", "/status"}}));
    std::vector<std::string> sent = replies(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], "Linked to this private chat.\nProvider: openai-api\nRecent memory: 0 turns\nSummary size: 0 chars");
    send(message_from({{"text", "/help"}}));
    EXPECT_EQ(replies(3).back(), k_telegram_help_reply);
    send(message_from({{"text", "/forget"}}));
    EXPECT_EQ(replies(4).back(), k_telegram_forget_reply);

    // A question: rules, the found note and the message go to the provider; the reply comes back
    // in pieces of whole lines.
    send(message_from({{"text", "What do river otters do while they sleep?"}}));
    sent = replies(6);
    ASSERT_EQ(sent.size(), 6u);
    // The line break at the cut belongs to neither piece, so it is put back to compare with the
    // original.
    EXPECT_EQ(sent[4] + "\n" + sent[5], long_reply);
    EXPECT_LE(utf8_char_count(sent[4]), 3500u);
    const std::string first = asked(0);
    EXPECT_NE(first.find(bot_rules()), std::string::npos) << first;
    EXPECT_NE(first.find("## Relevant PKB Context\n- Page: [[Otters]]"), std::string::npos) << first;
    EXPECT_NE(first.find("hold paws while they sleep"), std::string::npos) << first;
    EXPECT_NE(first.find("## User Message\nWhat do river otters do while they sleep?"), std::string::npos) << first;

    // Four more exchanges: the summary grows, four turns are kept, earlier turns are history.
    const char* questions[] = {"And in winter?", "How long do they live?", "Where do they nest?", "Remember otters"};
    for (size_t i = 0; i < 4; ++i) {
        send(message_from({{"text", questions[i]}}));
        // Waiting for each answer (replies 7 to 10) before the next question makes sure the
        // earlier exchange can be part of the next request.
        replies(7 + i);
    }
    const std::string second = asked(1);
    EXPECT_NE(second.find("## Rolling Conversation Summary\nUser: What do river otters do while they sleep?"),
              std::string::npos)
        << second;
    const json history = m_openai.requests()[1]["messages"];
    // Guards the unsigned subtraction below. The list ends with the earlier question, its answer
    // and the new prompt, so the question is third from the end, stored as the user typed it and
    // without the rules.
    ASSERT_GE(history.size(), 3u);
    EXPECT_EQ(history[history.size() - 3]["content"], "What do river otters do while they sleep?");
    const TelegramIntegrationConfig memory = saved_config().telegram;
    // A turn is a single message, so five exchanges leave more than four and the oldest are
    // dropped. Index 3 is the newest: the last answer.
    ASSERT_EQ(memory.recentTurns.size(), 4u);
    EXPECT_EQ(memory.recentTurns[3].content, "Noted.\nSaved to: `inbox/otters.md`");
    EXPECT_EQ(memory.exchangeCount, 5u);
    ASSERT_TRUE(memory.activeHalvoSessionId);
    // All five runs carry the same session id, so the chat is one continuing conversation in the
    // index.
    EXPECT_EQ(column("SELECT CAST(COUNT(DISTINCT halvo_session_id) AS TEXT) FROM ai_runs"), "1");

    // Answered from memory and refused: the provider hears of neither, and no run starts.
    send(message_from({{"text", "Where did you save that?"}}));
    // Taken from the "Saved to:" line of the last answer, with the backticks removed.
    EXPECT_EQ(replies(11).back(), "I saved it to inbox/otters.md.");
    send(message_from({{"text", "What is Anna's phone number?"}}));
    EXPECT_EQ(replies(12).back(), k_telegram_privacy_refusal);
    EXPECT_EQ(m_openai.requests().size(), 5u);
    EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM ai_runs"), "5");
    // Fourteen updates were sent, ids 101 to 114, so the saved offset is 115: the next id to ask
    // for. The ignored messages count as handled too, or they would be delivered again.
    EXPECT_EQ(saved_config().telegram.pollOffset, uint64_t(m_update + 1));
}

TEST_F(TelegramSession, VoicePhotosAndDocumentsReachTheProvider) {
    // Speech made by real tools: espeak-ng, then opusenc as a voice recorder writes it.
    const fs::path wav = speech_wav_16k(m_dir.path(), "speech", 3);
    const fs::path oga = opus_encode(wav, m_dir / "voice.oga");
    fs::create_directories(speech_model_path(m_data, "base.en").parent_path());
    write_test_whisper_model(speech_model_path(m_data, "base.en"));
    const fs::path jpeg = m_dir / "red.jpg";
    run_tool("ffmpeg -nostdin -y -loglevel error -f lavfi -i color=red:s=32x32 -frames:v 1 " + shell_quote(jpeg.string()));
    // Two steps as in the Bot API: a file id leads to a path, and the path leads to the bytes.
    m_fake.set_file("voice", "voice/file_1.oga");
    m_fake.serve_file("voice/file_1.oga", {200, read_file(oga)});
    m_fake.set_file("broken", "voice/file_2.oga");
    // Starts with the Ogg signature, so it looks like a voice note until decoding is tried.
    m_fake.serve_file("voice/file_2.oga", {200, "OggS but nothing after it"});
    m_fake.set_file("photo", "photos/file_3.jpg");
    m_fake.serve_file("photos/file_3.jpg", {200, read_file(jpeg)});
    m_fake.set_file("doc", "documents/file_4.pdf");
    m_fake.serve_file("documents/file_4.pdf", {200, pdf_with_text("Otter census 2026")});

    HalvoConfig config = base_config();
    // The link is written straight into the configuration, so this test needs no link code.
    config.telegram.linkedUserId = k_user;
    config.telegram.linkedChatId = k_chat;
    config.ui.speechTranscriptionMode = SpeechTranscriptionMode::LocalWhisper;
    config.ui.speechModel = "base.en";
    write_config(config);
    // Three answers for four messages: the broken voice note must not use one up. The last answer
    // is left for the second session.
    m_openai.script({answer({"Heard you."}), answer({"Got the files."}), answer({"Groq heard you."})});
    {
        // The block ends this session before the configuration is rewritten below for the next
        // one.
        auto cli = start();
        send(message_from({{"voice", {{"file_id", "broken"}}}}));
        EXPECT_EQ(replies(1).back(), k_telegram_local_format_reply);

        send(message_from({{"voice", {{"file_id", "voice"}}}, {"caption", "Summarise this"}}));
        EXPECT_EQ(replies(2).back(), "Heard you.");
        const std::string voice = asked(0);
        // The caption comes first, then a labelled transcript. Only the label is checked, not the
        // words recognised.
        EXPECT_NE(voice.find("## User Message\nSummarise this\n\n[Transcribed audio]\n"), std::string::npos) << voice;

        // The extra braces make "photo" an array with one entry, since the Bot API sends a photo
        // as a list of sizes.
        send(message_from({{"photo", {{{"file_id", "photo"}, {"file_size", 900}}}},
                           {"document", {{"file_id", "doc"}, {"file_name", "census.pdf"}}}}));
        EXPECT_EQ(replies(3).back(), "Got the files.");
        const std::string files = asked(1);
        EXPECT_NE(files.find("The user attached 2 file(s)."), std::string::npos) << files;
        EXPECT_NE(files.find("## User Message\nThe user sent attachments without extra text."), std::string::npos) << files;
        const json request = m_openai.requests().at(1);
        // The name looked for is the one from the download path, not the "census.pdf" given in the
        // message.
        EXPECT_NE(request.dump().find("file_4.pdf"), std::string::npos) << request.dump().substr(0, 3000);
        EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM attachments"), "2");
        EXPECT_EQ(m_openai.requests().size(), 2u) << "the undecodable voice note started no run";
    }

    // Groq mode against a stand-in service.
    LocalServer groq;
    groq.server().Post("/openai/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"text":"hello from groq"})", "application/json");
    });
    // Stored from the test process; the next session can read it because start() passes on the
    // same secrets file and passphrase.
    ASSERT_OK(set_secret("speech", "groq_api_key", "gsk-test"));
    // Loaded again instead of reusing the older copy: the program saves its poll offset and memory
    // in this file, and writing the old copy would undo that.
    config = saved_config();
    config.ui.speechTranscriptionMode = SpeechTranscriptionMode::GroqApi;
    write_config(config);
    {
        auto cli = start({{"HALVO_GROQ_TRANSCRIPTION_BASE_URL", groq.base_url()}});
        send(message_from({{"voice", {{"file_id", "voice"}}}}));
        EXPECT_EQ(replies(4).back(), "Groq heard you.");
        const std::string voice = asked(2);
        // Without a caption the transcript stands alone as the message, with no label before it
        // and nothing after it.
        EXPECT_TRUE(voice.ends_with("## User Message\nhello from groq")) << voice;
    }
    // Checked after both sessions have ended; it covers the undecodable voice note as well as the
    // files that were used.
    EXPECT_EQ(telegram_downloads(m_temp).size(), 0u);
}

}  // namespace
}  // namespace halvo::testing
