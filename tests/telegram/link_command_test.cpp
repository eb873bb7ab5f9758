// The "/link" exchange against a stand-in Bot API on 127.0.0.1, with the configuration in a real
// file and the clock given by the test: which reply each state of the pending code gets, what the
// link changes, and how many wrong codes one pending code survives.
#include "telegram/telegram_link.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "core/time_format.h"
#include "support/test_support.h"
#include "telegram/fake_bot_api.h"

namespace halvo::testing {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

constexpr std::string_view k_code = "AB12CD34";

// Starts with user 5 and chat 50 linked and no code pending, so a test can tell a new link from an
// untouched one: messages come from user 7 in chat 70 unless it says otherwise.
class LinkCommandTest : public ::testing::Test {
protected:
    LinkCommandTest() {
        HalvoConfig config = default_config();
        config.notesDir = (dir / "vault").string();
        config.telegram.enabled = true;
        // An earlier pair, so the bot's memory is kept until a link clears it.
        config.telegram.linkedUserId = 5;
        config.telegram.linkedChatId = 50;
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, config);
        // Puts the starting configuration on disk, so the file and the state agree before the
        // first exchange.
        auto written = write_config_json(config, dir / ".halvo.json");
        EXPECT_TRUE(written.ok()) << written.error().to_string();
    }

    TelegramBotApi api() const {
        return TelegramBotApi(fake.base_url(), fake.token(), make_telegram_http_client(fake.base_url()));
    }

    // A pending code (its hash, and its expiry when given) and a conversation memory to be cleared.
    void pend(std::string_view code, std::optional<std::string> expires_at) {
        auto saved = update_config(*state, [&](HalvoConfig& config) -> Result<void> {
            config.telegram.pendingLinkCodeHash = hash_link_code(code);
            // Moves the argument out of the enclosing call, so the lambda is good for a single
            // run.
            config.telegram.pendingLinkCodeExpiresAt = std::move(expires_at);
            config.telegram.rollingSummary = "User: hi\nAssistant: hello";
            config.telegram.activeHalvoSessionId = "session-1";
            config.telegram.exchangeCount = 3;
            config.telegram.recentTurns = {{"user", "hi"}, {"assistant", "hello"}};
            return {};
        });
        ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    }
    // The usual case: the code is valid for 600 seconds after the test's fixed moment.
    void pend(std::string_view code) { pend(code, format_rfc3339(now + seconds(600))); }

    static TelegramMessage message(std::string text, std::optional<int64_t> from = 7, int64_t chat = 70) {
        TelegramMessage m;
        m.chat = {chat, "private"};
        // Passing nullopt leaves the message without a sender, which the handler must cope with.
        if (from) m.from = TelegramUser{*from};
        m.text = std::move(text);
        return m;
    }

    // Runs the exchange and answers the one reply it sent ("" for none).
    std::string exchange(const TelegramMessage& m, Clock::time_point at) {
        // Counted before the call, so replies of earlier exchanges in the same test are not taken
        // for this one's.
        const size_t before = fake.calls_of("sendMessage").size();
        auto handled = handle_link_command(*state, api(), m, at);
        EXPECT_TRUE(handled.ok()) << handled.error().to_string();
        auto sent = fake.calls_of("sendMessage");
        if (sent.size() == before) return "";
        EXPECT_EQ(sent.size(), before + 1);
        // The reply has to go to the chat the message came from, whichever chat is linked at the
        // time.
        EXPECT_EQ(sent.back().body["chat_id"], m.chat.id);
        return sent.back().body["text"].get<std::string>();
    }
    std::string exchange(const TelegramMessage& m) { return exchange(m, now); }

    TelegramIntegrationConfig saved() {
        // Reads the file and not the AppState. If reading fails, the failure is recorded and a
        // default record is returned, so the test can go on.
        auto read = load_config(dir / ".halvo.json");
        EXPECT_TRUE(read.ok()) << read.error().to_string();
        return read.ok() ? read.value().telegram : TelegramIntegrationConfig{};
    }

    TempDir dir;
    FakeBotApi fake;
    std::shared_ptr<AppState> state;
    const Clock::time_point now = Clock::now();
};

TEST_F(LinkCommandTest, RightCodeInAnyCaseLinksTheSenderAndChatAndClearsMemory) {
    pend(k_code);
    // Covers several tolerances at once: leading spaces, the command in capitals, the code in
    // lower case and extra words after it.
    EXPECT_EQ(exchange(message("  /LINK ab12cd34 extra words ")), k_link_reply_linked);
    const TelegramIntegrationConfig t = saved();
    // The sender and the chat both replace the earlier pair, 5 and 50, and the conversation memory
    // that belonged to that pair goes with it.
    EXPECT_EQ(t.linkedUserId, 7);
    EXPECT_EQ(t.linkedChatId, 70);
    EXPECT_FALSE(t.pendingLinkCodeHash);
    EXPECT_FALSE(t.pendingLinkCodeExpiresAt);
    EXPECT_FALSE(t.rollingSummary);
    EXPECT_FALSE(t.activeHalvoSessionId);
    EXPECT_EQ(t.exchangeCount, 0u);
    EXPECT_TRUE(t.recentTurns.empty());
    EXPECT_TRUE(t.enabled) << "the rest of the record stays";

    // Used up: the same code again finds nothing pending.
    EXPECT_EQ(exchange(message("/link AB12CD34", 8, 80)), k_link_reply_no_code);
    // The second sender knew the code, but it was already used up, so the link does not move to 8.
    EXPECT_EQ(saved().linkedUserId, 7);
}

TEST_F(LinkCommandTest, ANewCodeMovesAnExistingLink) {
    pend(k_code);
    EXPECT_EQ(exchange(message("/link AB12CD34", 7, 70)), k_link_reply_linked);
    // An existing link does not block a new one: a fresh pending code is enough to move it to
    // another sender and chat.
    pend("ZZ99YY88");
    EXPECT_EQ(exchange(message("/link zz99yy88", 8, 80)), k_link_reply_linked);
    EXPECT_EQ(saved().linkedUserId, 8);
    EXPECT_EQ(saved().linkedChatId, 80);
}

TEST_F(LinkCommandTest, EachStateOfThePendingCodeGetsItsReply) {
    struct Case {
        const char* name;
        std::optional<std::string> pending_code;  // none: nothing pending
        std::optional<std::string> expires_at;
        std::string text;
        std::string_view want_reply;
        bool want_still_pending;
    };
    // An expiry equal to the current moment already counts as expired, and so does one that cannot
    // be parsed. Both remove the pending code, while a hash with no expiry at all is refused but
    // kept. The last case is 2998-12-31T19:00:00 in UTC, still far ahead, so it links.
    const Case cases[] = {
        {"nothing pending", std::nullopt, std::nullopt, "/link AB12CD34", k_link_reply_no_code, false},
        {"hash without expiry is left alone", std::string(k_code), std::nullopt, "/link AB12CD34", k_link_reply_no_expiry,
         true},
        {"no code while one is pending", std::string(k_code), format_rfc3339(now + seconds(600)), "/link",
         k_link_reply_invalid, true},
        {"wrong code", std::string(k_code), format_rfc3339(now + seconds(600)), "/link AB12CD35", k_link_reply_invalid,
         true},
        {"expired by one second", std::string(k_code), format_rfc3339(now - seconds(1)), "/link AB12CD34",
         k_link_reply_expired, false},
        {"expiring this very moment", std::string(k_code), format_rfc3339(now), "/link AB12CD34", k_link_reply_expired,
         false},
        {"unreadable expiry", std::string(k_code), "soon", "/link AB12CD34", k_link_reply_expired, false},
        {"offset other than UTC still counts", std::string(k_code), "2999-01-01T00:00:00+05:00", "/link AB12CD34",
         k_link_reply_linked, false},
    };
    // The cases share one fixture, so each one sets or clears the pending code first and does not
    // depend on what the previous case left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pending_code) {
            pend(*c.pending_code, c.expires_at);
        } else {
            ASSERT_TRUE(clear_pending_link_code(*state).ok());
        }
        EXPECT_EQ(exchange(message(c.text)), c.want_reply);
        const TelegramIntegrationConfig t = saved();
        EXPECT_EQ(t.pendingLinkCodeHash.has_value(), c.want_still_pending);
        // A refused try must also leave the expiry as it was, neither extended nor dropped.
        if (c.want_still_pending) {
            EXPECT_EQ(t.pendingLinkCodeExpiresAt, c.expires_at);
        }
    }
}

TEST_F(LinkCommandTest, AfterExpiryTheCodeIsGoneForTheNextTryToo) {
    pend(k_code, format_rfc3339(now + seconds(600)));
    // One second past the 600 allowed. This try reports the expiry and removes the code, so the
    // same message gets the "no code" reply next.
    EXPECT_EQ(exchange(message("/link AB12CD34"), now + seconds(601)), k_link_reply_expired);
    EXPECT_EQ(exchange(message("/link AB12CD34"), now + seconds(601)), k_link_reply_no_code);
    EXPECT_EQ(saved().linkedUserId, 5);
}

TEST_F(LinkCommandTest, WrongCodesAreBoundedPerPendingCode) {
    // Three wrong codes do not disturb a fourth, right one.
    pend(k_code);
    // Sends WRONG000 to WRONG002 from user 9. The count belongs to the pending code, and after
    // three wrong tries the right code from user 7 still links.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(message("/link WRONG00" + std::to_string(i), 9, 90)), k_link_reply_invalid);
    EXPECT_EQ(exchange(message("/link ab12cd34")), k_link_reply_linked);

    // The fifth wrong code ends the pending code; the reply does not tell the guesser.
    pend("QQ11RR22");
    // All five tries get the same reply, though the fifth also removes the hash and its expiry.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(message("/link WRONG00" + std::to_string(i), 9, 90)), k_link_reply_invalid);
    EXPECT_FALSE(saved().pendingLinkCodeHash);
    EXPECT_FALSE(saved().pendingLinkCodeExpiresAt);
    // Even the right code is useless now, because nothing is pending any more.
    EXPECT_EQ(exchange(message("/link QQ11RR22", 9, 90)), k_link_reply_no_code);
    EXPECT_EQ(saved().linkedUserId, 7) << "the earlier link stays";

    // A new code starts the count afresh: four wrong against each code still let it link.
    pend("SS33TT44");
    // Four wrong tries stay one below the limit. With four more against the next code that makes
    // eight, so the right code at the end can link just because pend() with a new code restarted
    // the count.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(exchange(message("/link WRONG00" + std::to_string(i))), k_link_reply_invalid);
    pend("UU55VV66");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(exchange(message("/link WRONG00" + std::to_string(i))), k_link_reply_invalid);
    EXPECT_EQ(exchange(message("/link UU55VV66", 11, 110)), k_link_reply_linked);
    EXPECT_EQ(saved().linkedUserId, 11);
}

TEST_F(LinkCommandTest, RightCodeWithoutSenderChangesNothingAndSaysNothing) {
    pend(k_code);
    // Without a sender there is nobody to link. The handling succeeds, as exchange() checks, but
    // sends nothing.
    EXPECT_EQ(exchange(message("/link AB12CD34", std::nullopt)), "");
    const TelegramIntegrationConfig t = saved();
    EXPECT_EQ(t.linkedUserId, 5);
    // The code is not used up, so the same message with a sender could still link.
    EXPECT_TRUE(t.pendingLinkCodeHash);
    // The memory set by pend() is untouched too, since clearing it is part of linking.
    EXPECT_EQ(t.exchangeCount, 3u);
}

TEST_F(LinkCommandTest, FailuresToSaveOrSendAreTheHandlingsError) {
    pend(k_code);
    // The configuration file's place taken by a folder: the link cannot be saved.
    std::filesystem::remove(dir / ".halvo.json");
    // A folder under the file's name makes the write fail, whatever rights the test runs with.
    std::filesystem::create_directory(dir / ".halvo.json");
    auto handled = handle_link_command(*state, api(), message("/link AB12CD34"), now);
    EXPECT_FALSE(handled.ok());
    // The order matters: saving comes before replying, so the user is not told of a link that does
    // not exist.
    EXPECT_TRUE(fake.calls_of("sendMessage").empty()) << "no reply when the link was not saved";
    std::filesystem::remove(dir / ".halvo.json");

    // The folder is gone again, so this time the save works and the reply is what fails.
    fake.script("sendMessage", {400, R"({"ok":false,"description":"Bad Request: chat not found"})"});
    // The same code is still accepted, which shows that the failed save did not use it up.
    handled = handle_link_command(*state, api(), message("/link AB12CD34"), now);
    ASSERT_FALSE(handled.ok());
    // The description in the API's error body becomes the message of the returned error.
    EXPECT_EQ(handled.error().message(), "Bad Request: chat not found");
    EXPECT_EQ(saved().linkedUserId, 7) << "the link made before the reply stays";
}

}  // namespace
}  // namespace halvo::testing
