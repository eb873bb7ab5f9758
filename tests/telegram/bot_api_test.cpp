// The Bot API client against a stand-in server on 127.0.0.1: how replies are cut into messages,
// how envelopes and records are read, what a refused or failed request reports (never the
// token), and where a downloaded file lands.
#include "telegram/bot_api.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "secure_storage/secret_env.h"
#include "support/test_support.h"
#include "telegram/fake_bot_api.h"

namespace halvo::testing {
namespace {

using nlohmann::json;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Breaks go between lines and not after the last, so 35 lines of 100 come to 35 * 100 + 34 = 3,534
// characters. The letter changes from line to line, so a piece cut at the wrong line does not
// compare equal.
std::string lines_of(size_t count, size_t width, std::string_view line_break = "\n") {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += line_break;
        out += std::string(width, char('a' + i % 26));
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so the scripted replies, queued updates and
// recorded calls of one test do not reach the next.
class BotApiTest : public ::testing::Test {
protected:
    // The client is made for the same address as the API object. The token is a parameter so that
    // a test can present one the server does not know.
    TelegramBotApi api(const std::string& token) const {
        return TelegramBotApi(fake.base_url(), token, make_telegram_http_client(fake.base_url()));
    }
    TelegramBotApi api() const { return api(fake.token()); }

    FakeBotApi fake;
};

std::string repeat_text(std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(SplitTelegramMessage, CutsLongRepliesAtLineBreaks) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    // 34 lines with their inner breaks take 34 * 101 - 1 = 3,433 characters, and the 35th would
    // raise that to 3,534, past the limit of 3,500. The break at index 3,433 belongs to neither
    // piece, so the second starts at 3,434.
    const std::string lines35 = lines_of(35, 100);
    // The limit steers where to cut but does not bound a single line, which goes out whole even at
    // 4,000 characters. Breaks at a cut are dropped, and empty lines left over do not open a new
    // piece: 3,600 breaks give one piece of 3,500 and the rest disappear.
    const Case cases[] = {
        {"3,500 characters stay one message", repeat('x', 3500), {repeat('x', 3500)}},
        {"characters, not bytes", repeat_text("\u00e9", 3500), {repeat_text("\u00e9", 3500)}},
        {"35 lines of 100", lines35, {lines35.substr(0, 34 * 101 - 1), lines35.substr(34 * 101)}},
        {"one 4,000-character line is never cut", repeat('y', 4000), {repeat('y', 4000)}},
        {"empty line inside a piece stays",
         repeat('a', 3000) + "\n\n" + repeat('b', 400) + "\n" + repeat('c', 3000),
         {repeat('a', 3000) + "\n\n" + repeat('b', 400), repeat('c', 3000)}},
        {"empty line never starts a piece", repeat('a', 3500) + "\n\n" + repeat('b', 10),
         {repeat('a', 3500), repeat('b', 10)}},
        {"CRLF folded when cut", lines_of(36, 100, "\r\n"), {lines_of(34, 100), lines_of(36, 100).substr(34 * 101)}},
        {"CRLF kept when not cut", "one\r\ntwo\r\n", {"one\r\ntwo\r\n"}},
        {"empty text is one empty message", "", {""}},
        {"line breaks only", std::string(3600, '\n'), {std::string(3500, '\n')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_telegram_message(c.text), c.want);
    }
    // A plain number, 34 * 100 + 33, checks the first cut without the substr arithmetic of the
    // table.
    EXPECT_EQ(split_telegram_message(lines35)[0].size(), 3433u);
}

TEST_F(BotApiTest, UpdatesAreReadFromTheEnvelope) {
    // A set want_updates means the call must succeed with that many updates. Without it the call
    // must fail with exactly want_error.
    struct Case {
        const char* name;
        FakeBotApi::Reply reply;
        std::optional<size_t> want_updates;
        std::string want_error;
    };
    // The envelope decides, not the HTTP status: a 409 with a readable description reports that
    // text, while a 200 without "ok" is a decoding error. One bad record fails the whole batch,
    // even when the update before it is valid, and 1.5 is refused rather than cut to 1.
    const Case cases[] = {
        {"no result is an empty list", {200, R"({"ok":true})"}, 0, ""},
        {"white space around the object", {200, " \n{\"ok\":true,\"result\":[{\"update_id\":7}]}\r\n "}, 1, ""},
        {"description word for word", {409, R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})"},
         std::nullopt, "Conflict: terminated by other getUpdates request"},
        {"ok false without description", {200, R"({"ok":false})"}, std::nullopt, "Telegram getUpdates failed"},
        {"not JSON", {502, "<html>Bad Gateway</html>"}, std::nullopt, "error decoding response body"},
        {"trailing characters", {200, R"({"ok":true,"result":[]} x)"}, std::nullopt, "error decoding response body"},
        {"missing ok", {200, R"({"result":[]})"}, std::nullopt, "error decoding response body"},
        {"a message without chat spoils the batch",
         {200, R"({"ok":true,"result":[{"update_id":1},{"update_id":2,"message":{"text":"hi"}}]})"}, std::nullopt,
         "error decoding response body"},
        {"a float update id", {200, R"({"ok":true,"result":[{"update_id":1.5}]})"}, std::nullopt,
         "error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("getUpdates", c.reply);
        auto updates = get_telegram_updates(api(), 5);
        if (c.want_updates) {
            ASSERT_OK(updates);
            EXPECT_EQ(updates->size(), *c.want_updates);
        } else {
            ASSERT_FALSE(updates.ok());
            EXPECT_EQ(updates.error().message(), c.want_error);
        }
    }
    auto polls = fake.calls_of("getUpdates");
    ASSERT_FALSE(polls.empty());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The inner braces around "message" build an array of one string, while the pairs
    // that begin with a string become object members.
    EXPECT_EQ(polls[0].body, (json{{"offset", 5}, {"timeout", 25}, {"allowed_updates", {"message"}}}));
}

TEST_F(BotApiTest, RecordsKeepTheirFieldsAndIgnoreTheRest) {
    // The ids do not fit 32 bits and the chat id is negative, so a narrower or unsigned field
    // would show here. The first photo has no size and the caption is null, to tell absent values
    // from zero and empty ones. Unknown keys such as "edited_message" must not spoil the parse.
    fake.queue_update(json::parse(R"({
        "update_id": 9000000001,
        "message": {"message_id": 4, "date": 1700000000,
            "chat": {"id": -100123, "type": "private", "first_name": "A"},
            "from": {"id": 42, "is_bot": false}, "text": "hello", "caption": null,
            "photo": [{"file_id": "p1", "file_unique_id": "u", "width": 90, "height": 90},
                      {"file_id": "p2", "file_size": 20480}],
            "voice": {"file_id": "v1", "duration": 3},
            "audio": {"file_id": "a1"},
            "document": {"file_id": "d1", "file_name": "report.pdf", "mime_type": "application/pdf"}},
        "edited_message": {"whatever": true}})"));
    fake.queue_update(json{{"update_id", 9000000002}});
    ASSERT_OK_AND_ASSIGN(auto updates, get_telegram_updates(api(), 0));
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].update_id, 9000000001);
    ASSERT_TRUE(updates[0].message);
    // Refers into the updates vector, so it holds only while that vector is left unchanged.
    const TelegramMessage& m = *updates[0].message;
    EXPECT_EQ(m.chat.id, -100123);
    EXPECT_EQ(m.chat.type, "private");
    ASSERT_TRUE(m.from);
    EXPECT_EQ(m.from->id, 42);
    EXPECT_EQ(m.text, "hello");
    EXPECT_FALSE(m.caption) << "null counts as absent";
    ASSERT_TRUE(m.photo);
    ASSERT_EQ(m.photo->size(), 2u);
    EXPECT_FALSE((*m.photo)[0].file_size);
    EXPECT_EQ((*m.photo)[1].file_size, 20480u);
    EXPECT_EQ(m.voice->file_id, "v1");
    EXPECT_EQ(m.audio->file_id, "a1");
    EXPECT_FALSE(m.audio->file_name);
    EXPECT_EQ(m.document->file_name, "report.pdf");
    EXPECT_FALSE(updates[1].message);

    // Updates below the offset are confirmed and never come back.
    fake.queue_update(json{{"update_id", 9000000003}});
    // The offset is inclusive: the update whose id equals it is still delivered, while the two
    // queued earlier are gone.
    ASSERT_OK_AND_ASSIGN(auto later, get_telegram_updates(api(), 9000000003));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].update_id, 9000000003);
}

TEST_F(BotApiTest, MessagesAreSentInPiecesAndRefusalsAreErrors) {
    // At 3,534 characters this text needs two pieces, which lets the refusal cases below tell a
    // stop after the first from a send that carries on.
    const std::string long_reply = lines_of(35, 100);
    ASSERT_OK(send_telegram_message(api(), 77, long_reply));
    auto sent = fake.calls_of("sendMessage");
    ASSERT_EQ(sent.size(), 2u);
    // Comparing the whole body also proves that no further field goes along with the chat id and
    // the text.
    EXPECT_EQ(sent[0].body, (json{{"chat_id", 77}, {"text", split_telegram_message(long_reply)[0]}}));
    EXPECT_EQ(sent[1].body["text"], split_telegram_message(long_reply)[1]);

    struct Case {
        const char* name;
        FakeBotApi::Reply reply;
        std::string want;
    };
    const Case cases[] = {
        {"description", {400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
         "Bad Request: chat not found"},
        {"no description", {200, R"({"ok":false})"}, "Telegram sendMessage failed"},
        {"not JSON", {500, "Internal Server Error"}, "error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record of calls grows through the whole test, so each case counts from where it
        // stands: the two pieces above make it 2, and the first refusal must bring it to 3.
        size_t before = fake.calls_of("sendMessage").size();
        fake.script("sendMessage", c.reply);
        auto result = send_telegram_message(api(), 77, long_reply);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.want);
        EXPECT_EQ(fake.calls_of("sendMessage").size(), before + 1) << "the second piece is not sent after a refusal";
    }

    ASSERT_OK(send_telegram_typing(api(), 77, "typing"));
    // at(0) throws if no call was recorded, where an index would be undefined behaviour.
    EXPECT_EQ(fake.calls_of("sendChatAction").at(0).body, (json{{"chat_id", 77}, {"action", "typing"}}));
}

TEST_F(BotApiTest, FailuresNeverCarryTheToken) {
    auto wrong = get_telegram_updates(api("987654:WRONG-token"), 0);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "Unauthorized");

    // Nothing is expected to listen on this port, so the request fails in the transport before
    // there is an envelope to read. The Bot API carries the token in the URL path, so an error
    // that quotes the address would reveal it.
    TelegramBotApi refused("http://127.0.0.1:1", fake.token(), make_telegram_http_client("http://127.0.0.1:1"));
    auto failed = send_telegram_message(refused, 1, "hi");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message().find(fake.token()), std::string::npos) << failed.error().message();
    // The message must still name the cause, so blanking the whole text would not pass.
    EXPECT_NE(failed.error().message().find("Couldn't connect"), std::string::npos) << failed.error().message();

    struct Case {
        const char* text;
        const char* token;
        const char* want;
    };
    // Redaction works in two ways: by the exact token wherever it stands, and by the shape of a
    // "/bot" path segment, which hides even "555:other-secret" although the given token is
    // another. An empty token must not match everywhere, so the last text stays as it is.
    const Case cases[] = {
        {"GET https://api.example/bot123:AbC-d_e/getUpdates failed", "123:AbC-d_e",
         "GET https://api.example/bot<redacted>/getUpdates failed"},
        {"token 123:AbC-d_e leaked", "123:AbC-d_e", "token <redacted> leaked"},
        {"/file/bot555:other-secret/x.ogg", "123:AbC", "/file/bot<redacted>/x.ogg"},
        {"odd token w!th spaces?", "w!th spaces", "odd token <redacted>?"},
        {"robot12:ab stays", "", "robot12:ab stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_bot_token(c.text, c.token), c.want) << c.text;
}

TEST_F(BotApiTest, DownloadsLandInTheTemporaryFolderUnderOneComponent) {
    TempDir temp;
    ScopedEnv env;
    // Set before the first download, because both the parent folder check and the final count of
    // files look only at this folder.
    env.set("TMPDIR", temp.path().string());
    struct Case {
        const char* name;
        std::optional<std::string> file_path;
        std::string fallback;
        std::string want_name;
    };
    // The fallback is used only when the path has no component, as with "/", "//" and "///", and
    // its slashes become underscores. The saved name has 15 + 36 + 1 = 52 bytes in front, leaving
    // 203 of 255. With ".pdf" that allows 199 bytes of stem; three-byte characters fit 66 times,
    // 198 bytes, since a 67th would need 201.
    const Case cases[] = {
        {"last component of the path", "documents/file_7.pdf", "telegram-document", "file_7.pdf"},
        {"trailing slash ignored", "voice/", "telegram-voice.ogg", "voice"},
        {"no component at all", "/", "telegram-photo.jpg", "telegram-photo.jpg"},
        {"sender's name made one component", "//", "../../etc/passwd", ".._.._etc_passwd"},
        {"a sender's dot-dot is no name", "///", "..", "_"},
        // The file name fits 255 bytes with its extension, cut at a character boundary.
        {"long name cut keeping its extension", "d/" + repeat('n', 300) + ".pdf", "f", repeat('n', 199) + ".pdf"},
        {"long name cut between characters", "d/" + repeat_text("\xE6\x97\xA5", 100) + ".ogg", "f",
         repeat_text("\xE6\x97\xA5", 66) + ".ogg"},
    };
    // Shared by both loops so that no file id repeats: f0 to f6 here, then bad7 to bad11 for the
    // failures.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "f" + std::to_string(i++);
        fake.set_file(id, c.file_path);
        // A download takes two requests, getFile for the path and then the file itself, so both
        // answers are set up first. The content names the id, which exposes a mix-up between rows.
        fake.serve_file(*c.file_path, {200, "bytes of " + id});
        ASSERT_OK_AND_ASSIGN(std::string path, download_telegram_file(api(), id, c.fallback));
        std::filesystem::path saved(path);
        EXPECT_EQ(saved.parent_path(), temp.path());
        std::string name = saved.filename().string();
        ASSERT_TRUE(name.starts_with("halvo_telegram_")) << name;
        // Together with the checks on both ends this fixes the length of the middle: for
        // "file_7.pdf" the total is 15 + 36 + 1 + 10 = 62.
        EXPECT_EQ(name.size(), std::string("halvo_telegram_").size() + 36 + 1 + c.want_name.size());
        EXPECT_TRUE(name.ends_with(c.want_name)) << name;
        EXPECT_EQ(read_file(saved), "bytes of " + id);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // st_mode also holds the file type, so the mask keeps just the permission bits: read and
        // write for the owner, nothing for anyone else.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    // The two optional replies choose the step that fails. When one is unset, nothing is scripted
    // for that step.
    struct Failure {
        const char* name;
        std::optional<std::string> file_path;
        std::optional<FakeBotApi::Reply> getfile_reply;
        std::optional<FakeBotApi::Reply> file_reply;
        std::string want;
    };
    // The rows follow the order of the download: no path, a refused getFile, an error status for
    // the file, then a body one byte over the limit. A row with a file_reply must also have a
    // file_path, because the loop dereferences it.
    const Failure failures[] = {
        {"no file path", std::nullopt, std::nullopt, std::nullopt, "Telegram did not return a file path."},
        {"getFile refused", "a.ogg", FakeBotApi::Reply{400, R"({"ok":false,"description":"Bad Request: invalid file_id"})"},
         std::nullopt, "Bad Request: invalid file_id"},
        {"getFile refused silently", "a.ogg", FakeBotApi::Reply{400, R"({"ok":false})"}, std::nullopt,
         "Telegram getFile failed"},
        {"error page is no file", "gone.ogg", std::nullopt, FakeBotApi::Reply{404, "<html>Not Found</html>"},
         "Telegram file download failed: HTTP 404"},
        {"larger than the Bot API serves", "big.bin", std::nullopt,
         FakeBotApi::Reply{200, std::string(k_telegram_max_download_bytes + 1, 'z')},
         "response body larger than 20971520 bytes"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        std::string id = "bad" + std::to_string(i++);
        fake.set_file(id, c.file_path);
        if (c.getfile_reply) fake.script("getFile", *c.getfile_reply);
        if (c.file_reply) fake.serve_file(*c.file_path, *c.file_reply);
        auto result = download_telegram_file(api(), id, "fallback");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.want);
    }
    // The folder still holds the seven files of the first loop, so a partial file left by any
    // failure would raise the count above seven.
    size_t files = 0;
    for (auto& entry : std::filesystem::directory_iterator(temp.path())) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, std::size(cases)) << "a failed download leaves no file";
}

TEST(TelegramApiBaseUrl, OverridesMayUsePlainHttpOnlyOnLoopback) {
    struct Case {
        std::optional<std::string> value;
        std::string want;  // the address, or "!" + the error
    };
    // An unset or blank value gives the public address, and a trailing slash is dropped. Plain
    // http passes for a loopback host only, https for another host too, and a value without a
    // scheme is refused even when it names loopback.
    const Case cases[] = {
        {std::nullopt, "https://api.telegram.org"},
        {"  ", "https://api.telegram.org"},
        {"http://127.0.0.1:8081/", "http://127.0.0.1:8081"},
        {"http://localhost:9", "http://localhost:9"},
        {"https://bots.example.org", "https://bots.example.org"},
        {"http://bots.example.org", "!HALVO_TELEGRAM_API_BASE_URL may use plain http only for a loopback host: http://bots.example.org"},
        {"ftp://127.0.0.1", "!HALVO_TELEGRAM_API_BASE_URL must be an http or https address: ftp://127.0.0.1"},
        {"127.0.0.1:80", "!HALVO_TELEGRAM_API_BASE_URL must be an http or https address: 127.0.0.1:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv env;
        if (c.value) env.set("HALVO_TELEGRAM_API_BASE_URL", *c.value);
        else env.unset("HALVO_TELEGRAM_API_BASE_URL");
        auto url = telegram_api_base_url();
        // The leading "!" marks an expected error and is cut off before the comparison.
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(url.ok());
            EXPECT_EQ(url.error().message(), c.want.substr(1));
        } else {
            ASSERT_OK(url);
            EXPECT_EQ(url.value(), c.want);
        }
    }
}

}  // namespace
}  // namespace halvo::testing
