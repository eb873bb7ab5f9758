// The long-poll loop against a stand-in Bot API on 127.0.0.1: backoff on a fake clock, one
// update at a time with the offset read back from the configuration, one loop per process, and
// an abort that sends nothing more.
#include "telegram/poll_loop.h"

#include <thread>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "commands/telegram_link_commands.h"
#include "config/config_file.h"
#include "secure_storage/secret_env.h"
#include "state/managed_state.h"
#include "support/test_support.h"
#include "telegram/fake_bot_api.h"

namespace halvo::testing {
namespace {

using nlohmann::json;

// What the message handler does first: confirm the update by raising the stored offset.
Result<void> confirm(AppHandle& app, const TelegramUpdate& update) {
    auto state = app.states().get<AppState>();
    TRY(update_config(*state, [&](HalvoConfig& config) -> Result<void> {
        // The offset is the id after the last one confirmed: handling update 12 stores 13. Taking
        // the maximum keeps it from going back if an older update is confirmed later.
        config.telegram.pollOffset = std::max<uint64_t>(config.telegram.pollOffset, uint64_t(update.update_id + 1));
        return {};
    }));
    return {};
}

class PollLoopTest : public ::testing::Test {
protected:
    PollLoopTest() {
        HalvoConfig config = default_config();
        config.notesDir = (dir / "vault").string();
        config.telegram.enabled = true;
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, config);
        // Registered with the application because confirm() looks the state up there and is not
        // given it directly.
        t.app->states().manage(state);
        t.app->states().manage(bridge);
        fill_telegram_hooks(t.app);
        env.set("HALVO_TELEGRAM_BOT_TOKEN", fake.token());
        env.set("HALVO_TELEGRAM_API_BASE_URL", fake.base_url());
    }
    ~PollLoopTest() override { stop_telegram_bridge(*t.app); }

    TelegramBotApi api(std::shared_ptr<TelegramStopSignal> stop) const {
        return TelegramBotApi(fake.base_url(), fake.token(), make_telegram_http_client(fake.base_url()), std::move(stop));
    }
    uint64_t stored_offset() { return MUST(state->copy_config()).telegram.pollOffset; }

    // Handled update ids, in order, with the loop's thread recorded.
    std::vector<int64_t> handled() {
        // Handlers of the background loop write this list from another thread, so both sides lock,
        // and readers get a copy.
        std::lock_guard lock(mutex);
        return seen;
    }
    void record(int64_t id) {
        std::lock_guard lock(mutex);
        seen.push_back(id);
    }

    TempDir dir;
    ScopedEnv env;
    FakeBotApi fake;
    TestApp t;
    std::shared_ptr<AppState> state;
    std::shared_ptr<TelegramBridgeState> bridge = std::make_shared<TelegramBridgeState>();
    std::mutex mutex;
    std::vector<int64_t> seen;
};

TEST_F(PollLoopTest, FailedPollsBackOffAndAGoodCycleResetsTheWait) {
    // Seven failures, one good but empty answer and one more failure: nine polls that cause eight
    // waits.
    for (int i = 0; i < 7; ++i) fake.script("getUpdates", {502, "<html>Bad Gateway</html>"});
    fake.script("getUpdates", {200, R"({"ok":true,"result":[]})"});
    fake.script("getUpdates", {500, R"({"ok":false,"description":"Internal Server Error"})"});
    std::vector<int64_t> waits;
    auto stop = std::make_shared<TelegramStopSignal>();
    ::testing::internal::CaptureStderr();
    run_telegram_poll_loop(t.app, api(stop), [](AppHandle&, const TelegramBotApi&, const TelegramUpdate&) -> Result<void> { return {}; },
                           [&](std::chrono::seconds wait) {
                               // Records the wait without sleeping. Returning false ends the loop,
                               // which happens at the eighth wait.
                               waits.push_back(wait.count());
                               return waits.size() < 8;
                           });
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The wait doubles from 1 second and is capped at 30, where 32 would be next. The empty answer
    // resets it, so the last failure waits 1 second again.
    EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 1}));
    EXPECT_EQ(fake.calls_of("getUpdates").size(), 9u) << "the empty list is followed by a poll at once";
    std::string want;
    // The HTML body is not JSON, so the line reports the decoding and not the 502. The ninth
    // answer is JSON, and its description is used.
    for (int i = 0; i < 7; ++i) want += "telegram polling failed: error decoding response body\n";
    want += "telegram polling failed: Internal Server Error\n";
    EXPECT_EQ(err, want);
}

TEST_F(PollLoopTest, UpdatesAreHandledInOrderAndAFailureDoesNotStopTheBatch) {
    for (int64_t id : {10, 11, 12}) fake.queue_update(json{{"update_id", id}});
    auto stop = std::make_shared<TelegramStopSignal>();
    ::testing::internal::CaptureStderr();
    run_telegram_poll_loop(
        t.app, api(stop),
        [&](AppHandle& app, const TelegramBotApi&, const TelegramUpdate& update) -> Result<void> {
            // Confirming comes before the error for 11, so that update counts as done and is not
            // delivered again.
            TRY(confirm(app, update));
            record(update.update_id);
            if (update.update_id == 11) return Error("no reply for 11");
            // Queued while the first batch of 10, 11 and 12 is still being handled, so 13 can
            // arrive only with a second poll.
            if (update.update_id == 12) fake.queue_update(json{{"update_id", 13}});
            // Stops the loop from inside its own handler; the poll count below shows that the stop
            // takes effect before a third request.
            if (update.update_id == 13) stop->stop();
            return {};
        },
        [](std::chrono::seconds) { return false; });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(handled(), (std::vector<int64_t>{10, 11, 12, 13}));
    EXPECT_EQ(err, "telegram update failed: no reply for 11\n");
    auto polls = fake.calls_of("getUpdates");
    ASSERT_EQ(polls.size(), 2u) << "a stopped loop polls no more";
    EXPECT_EQ(polls[0].body["offset"], 0);
    // The handler raised the stored offset to 12 + 1 during the first batch, and the second poll
    // sends that value.
    EXPECT_EQ(polls[1].body["offset"], 13) << "the offset comes from the configuration each cycle";
    EXPECT_EQ(stored_offset(), 14u);
}

TEST_F(PollLoopTest, QuickStartsLeaveOneLoop) {
    std::atomic<int> handling{0};
    std::atomic<int> most_handling{0};
    // Counts the handlers running at the same moment, so a second loop working beside the first
    // would push the maximum to 2.
    t.app->hooks().handle_telegram_update = [&](AppHandle& app, const TelegramBotApi&, const TelegramUpdate& update) -> Result<void> {
        int now = ++handling;
        most_handling = std::max(most_handling.load(), now);
        auto confirmed = confirm(app, update);
        // Recorded after the offset is stored, so once the test sees the id, the offset for it can
        // be read as well.
        record(update.update_id);
        --handling;
        return confirmed;
    };
    std::vector<std::thread> starts;
    // Four starts race each other and a fifth follows after they have finished; together they must
    // leave a single loop.
    for (int i = 0; i < 4; ++i) starts.emplace_back([&] { start_telegram_bridge(*t.app); });
    for (auto& start : starts) start.join();
    start_telegram_bridge(*t.app);
    ASSERT_NE(MUST(bridge->task.copy()), nullptr);

    for (int64_t id = 1; id <= 3; ++id) {
        fake.queue_update(json{{"update_id", id}});
        // Waits for each update before queueing the next, which gives a possible second loop three
        // chances to fetch something.
        ASSERT_TRUE(eventually([&] { return handled().size() == size_t(id); }));
    }
    EXPECT_EQ(handled(), (std::vector<int64_t>{1, 2, 3})) << "each update handled once";
    EXPECT_EQ(most_handling.load(), 1);
    EXPECT_EQ(fake.most_polls_at_once(), 1);
    EXPECT_EQ(stored_offset(), 4u);
}

TEST_F(PollLoopTest, AnAbortDuringALongPollSendsNothingMore) {
    t.app->hooks().handle_telegram_update = [&](AppHandle& app, const TelegramBotApi&, const TelegramUpdate& update) {
        record(update.update_id);
        return confirm(app, update);
    };
    start_telegram_bridge(*t.app);
    ASSERT_TRUE(fake.wait_until([](FakeBotApi& f) { return f.polls_in_flight() == 1; }));
    const size_t before = fake.calls().size();
    stop_telegram_bridge(*t.app);
    // Stopping also clears the stored task, the sign that no loop is registered.
    EXPECT_EQ(MUST(bridge->task.copy()), nullptr);
    // The update arrives at the held request, which nobody reads any more.
    fake.queue_update(json{{"update_id", 1}});
    ASSERT_TRUE(fake.wait_until([](FakeBotApi& f) { return f.polls_in_flight() == 0; }));
    // No further poll and no message: the count is the one taken before the stop.
    EXPECT_EQ(fake.calls().size(), before);
    EXPECT_TRUE(handled().empty());
}

TEST_F(PollLoopTest, NothingRunsWithoutAMessageHandler) {
    // Takes out the handler that the fixture's hooks may have set, before the bridge is started.
    t.app->hooks().handle_telegram_update = nullptr;
    start_telegram_bridge(*t.app);
    // The start returns without a task, and the empty call list shows that it did not poll either.
    EXPECT_EQ(MUST(bridge->task.copy()), nullptr);
    EXPECT_TRUE(fake.calls().empty()) << "no update is fetched that nothing would handle";
}

TEST_F(PollLoopTest, FailuresOnStandardErrorNeverCarryTheToken) {
    struct Case {
        const char* name;
        std::string base_url;
        std::string token;
        std::string want_line;
    };
    // The first case has no newline in its expected text, so the line may go on after that prefix;
    // the second must match to the end of the line.
    const Case cases[] = {
        {"connection refused", "http://127.0.0.1:1", fake.token(), "telegram polling failed: Couldn't connect to server"},
        {"wrong token", fake.base_url(), "555:wrong-Token", "telegram polling failed: Unauthorized\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelegramBotApi bot(c.base_url, c.token, make_telegram_http_client(c.base_url), std::make_shared<TelegramStopSignal>());
        ::testing::internal::CaptureStderr();
        // The wait function returns false, so each case ends after its first failed poll.
        run_telegram_poll_loop(t.app, bot, [](AppHandle&, const TelegramBotApi&, const TelegramUpdate&) -> Result<void> { return {}; },
                               [](std::chrono::seconds) { return false; });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with(c.want_line)) << err;
        EXPECT_EQ(err.find(c.token), std::string::npos) << err;
        // Looks for the part after the colon on its own, "wrong-Token" in the second case, so a
        // line that drops just the number in front would still fail.
        EXPECT_EQ(err.find(c.token.substr(c.token.find(':') + 1)), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace halvo::testing
