// Usage analytics against a collector on 127.0.0.1: the consent gate, the property rules, the
// status and the consent prompt, and a flush that a silent collector cannot hold.
#include "analytics/analytics.h"
#include "analytics/ai_run_analytics.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "analytics/analytics_test_seam.h"
#include "commands/analytics_commands.h"
#include "commands/command_test_support.h"
#include "config/config_file.h"
#include "http/local_server.h"
#include "index/open_database.h"
#include "runs/runs_fixture.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

using json = nlohmann::json;

// Stands in for the collecting service. The POST handler runs on the server's threads while a test
// reads from its own, so both sides take the mutex before touching the batches.
struct Collector {
    LocalServer local;
    std::mutex mutex;
    std::vector<json> batches;
    Collector() {
        local.server().Post("/batch", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            batches.push_back(json::parse(request.body));
            response.set_content("{}", "application/json");
        });
        // A server stopped before its accept loop began never stops: wait for the loop.
        while (!local.server().is_running()) std::this_thread::yield();
    }
    // Flattens the batches into one list, batch by batch in arrival order, so a test need not know
    // how the client grouped its events: batches of two and one give three entries. It returns a
    // copy, so the caller can go on reading while a new batch comes in.
    std::vector<json> events() {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& batch : batches)
            for (const auto& event : batch["batch"]) out.push_back(event);
        return out;
    }
};

// Wires a real client to the local collector inside a test app. The app state starts from the
// default config, and tests move it through consent() or through the commands in the table.
// Nothing arrives on its own schedule here: a test either flushes the client or makes a call that
// delivers at once.
class AnalyticsTest : public ::testing::Test {
protected:
    AnalyticsTest() {
        // The key is set twice: here for the code that looks up the app key itself, and in the
        // options below for the client that sends it. A test can later swap this one alone, which
        // changes availability without touching the client.
        set_analytics_app_key_for_tests("p-DEV-0123456789");
        HalvoConfig config = default_config();
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, config);
        t.app->states().manage(state);
        AnalyticsClientOptions options;
        options.app_key = "p-DEV-0123456789";
        options.endpoint = collector.local.url("/batch");
        // Bounds each request, so a collector that fails to answer costs a test half a second
        // rather than a hang.
        options.timeout = std::chrono::milliseconds(500);
        client = std::make_shared<AnalyticsClient>(options);
        t.app->states().manage(client);
        register_analytics_commands(table);
    }
    // The override is set through a free function and is not held by the fixture, so it is reset
    // here to keep one test's key from carrying over into the next.
    ~AnalyticsTest() override { set_analytics_app_key_for_tests(""); }

    // Copies the whole config, changes the one switch and puts the copy back, so the other
    // settings stay as they were. The assertion inside can only leave this helper, not the calling
    // test.
    void consent(bool on) {
        HalvoConfig config = MUST(state->copy_config());
        config.analytics.enabled = on;
        ASSERT_OK(state->config.replace(config));
    }
    Answer call(const std::string& command, const std::string& payload = "{}") { return t.call(table, command, payload); }

    // Members go in reverse order of declaration: the client and the app before the collector, and
    // the directory last. A client that still flushes while being destroyed therefore finds its
    // collector listening, and the config file's folder outlives the state that uses it.
    TempDir dir;
    Collector collector;
    TestApp t;
    std::shared_ptr<AppState> state;
    std::shared_ptr<AnalyticsClient> client;
    CommandTable table;
};

TEST(AnalyticsKey, RegionIsTheMiddleOfThreeParts) {
    struct Case {
        const char* key;
        std::optional<std::string> region;
    };
    // A region comes back only for exactly three parts with a known upper-case middle:
    // "p-US-0123456789" gives US, while "p-US-01-23" splits into four parts and gives none. SH has
    // the right shape but is not an accepted region, and lower-case "eu" does not match EU.
    const Case cases[] = {{"p-US-0123456789", "US"}, {"p-EU-0123456789", "EU"}, {"p-DEV-0123456789", "DEV"},
                          {"p-SH-0123456789", std::nullopt}, {"p-eu-0123456789", std::nullopt},
                          {"p-US-01-23", std::nullopt}, {"", std::nullopt}, {"US", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(analytics_key_region(c.key), c.region);
    }
}

// No explicit flush is needed here: the first two events wait in the queue, and the test event
// sent through the command pushes all three out before the call resolves.
TEST_F(AnalyticsTest, WithConsentEventsAndTheTestEventArriveWithTheirProperties) {
    consent(true);
    // Keys and string values are both trimmed, so " source " with "  daily  " arrives as "source"
    // with "daily", while the number passes through unchanged.
    ASSERT_OK(record_analytics_event(*t.app, "note_created", json{{" source ", "  daily  "}, {"count", 3}}));
    ASSERT_OK(record_analytics_event(*t.app, "app_started", json::object()));
    EXPECT_EQ(call("track_analytics_event", R"({"name":"analytics_test_event","props":{"from":"settings"}})"),
              resolved("null"));
    auto events = collector.events();
    ASSERT_EQ(events.size(), 3u) << "the test event flushed the queue";
    EXPECT_EQ(events[0]["event"], "note_created");
    // The comparison is on whole objects, so it fails on an extra property as well as on a missing
    // one; the order of the keys does not matter.
    EXPECT_EQ(events[0]["properties"], (json{{"count", 3}, {"source", "daily"}}));
    EXPECT_EQ(events[1]["event"], "app_started");
    EXPECT_EQ(events[1]["properties"], json::object());
    EXPECT_EQ(events[2]["event"], "analytics_test_event");
    EXPECT_EQ(events[2]["properties"], (json{{"from", "settings"}}));
    // The key belongs to the batch envelope, not to the single events inside it.
    EXPECT_EQ(collector.batches[0]["api_key"], "p-DEV-0123456789");
}

// Recording is silent when it is not permitted: it succeeds and drops the event, so callers need
// no check of their own. The test event is the exception, because a user who asks for it must
// learn why nothing was sent.
TEST_F(AnalyticsTest, WithoutConsentOrRegionNothingArrives) {
    ASSERT_OK(record_analytics_event(*t.app, "note_created", std::nullopt));
    ASSERT_OK(record_analytics_event(*t.app, "not_a_known_event", json::array()));  // nothing is checked
    // The same missing consent that recording swallowed becomes an error with advice here.
    EXPECT_EQ(call("track_analytics_event", R"({"name":"analytics_test_event"})"),
              rejected("analytics is disabled; save Settings with analytics enabled first"));
    consent(true);
    // Consent is now on, so the key without a region is the only thing left to stop the events.
    // The message changes with the cause.
    set_analytics_app_key_for_tests("p-SH-0123456789");
    ASSERT_OK(record_analytics_event(*t.app, "note_created", std::nullopt));
    EXPECT_EQ(call("track_analytics_event", R"({"name":"analytics_test_event"})"),
              rejected("analytics is not available in this build"));
    // Pushes out whatever might be queued, so the empty collector shows that nothing was recorded
    // rather than that it was still waiting.
    client->flush();
    EXPECT_TRUE(collector.events().empty());
}

TEST_F(AnalyticsTest, NamesAndPropertiesAreChecked) {
    consent(true);
    // Both strings sit exactly on their limit, so adding a single character to either gives the
    // first refused length.
    const std::string key64(64, 'k');
    const std::string value120(120, 'v');
    struct Case {
        const char* name;
        json props;
        std::string want;  // empty: accepted
    };
    // Lengths are measured after trimming: the value padded to 124 characters is accepted because
    // 120 remain, and a key of three blanks is refused because none do. Messages quote the trimmed
    // key, so " flag " is reported as "flag". Booleans and null are refused like any other value
    // that is neither string nor number.
    const Case cases[] = {
        {"ai_run_started", json{{"provider_kind", "acp"}}, ""},
        {"made_up", json::object(), "analytics event \"made_up\" is not allowed"},
        {"screen_view", json::array(), "analytics props must be an object"},
        {"screen_view", json{{"   ", 1}}, "analytics prop keys must be 1-64 characters"},
        {"screen_view", json{{key64 + "k", 1}}, "analytics prop keys must be 1-64 characters"},
        {"screen_view", json{{key64, 1}}, ""},
        {"screen_view", json{{"k", value120 + "v"}}, "analytics prop \"k\" is too long"},
        {"screen_view", json{{"k", "  " + value120 + "  "}}, ""},
        {"screen_view", json{{" flag ", true}}, "analytics prop \"flag\" must be a string or number"},
        {"screen_view", json{{"k", nullptr}}, "analytics prop \"k\" must be a string or number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.props.dump());
        auto recorded = record_analytics_event(*t.app, c.name, c.props);
        if (c.want.empty()) EXPECT_OK(recorded);
        else {
            ASSERT_FALSE(recorded.ok());
            EXPECT_EQ(recorded.error().message(), c.want);
        }
    }
    // Each of these letters takes two bytes in UTF-8, so 40 of them stay under 64 as characters
    // but not as bytes. The refusal shows that the limit counts bytes, whatever the message says.
    std::string two_byte_key;
    for (int i = 0; i < 40; ++i) two_byte_key += "\xc3\xa9";
    EXPECT_EQ(record_analytics_event(*t.app, "screen_view", json{{two_byte_key, 1}}).error().message(),
              "analytics prop keys must be 1-64 characters");  // 80 bytes
}

// Walks one config through both answers. Declining stamps the policy version and the time, and
// agreeing afterwards has to clear the decline again, or the status would report both answers at
// once.
TEST_F(AnalyticsTest, ConsentPromptMovesBetweenStates) {
    Answer declined = call("record_analytics_prompt_response", R"({"enabled":false})");
    ASSERT_EQ(declined.kind, Answer::Kind::Resolve) << declined.text;
    json status = json::parse(declined.text);
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["appKeyRegion"], "DEV");
    EXPECT_EQ(status["promptedPolicyVersion"], "2026-04-29-v1");
    EXPECT_EQ(status["declinedPolicyVersion"], "2026-04-29-v1");
    // The time is written with an explicit UTC offset, so its end can be checked without knowing
    // the clock.
    EXPECT_TRUE(status["declinedAt"].get<std::string>().ends_with("+00:00"));
    // Declining must not itself produce an event, even a queued one, hence the flush before
    // looking.
    client->flush();
    EXPECT_TRUE(collector.events().empty());

    Answer agreed = call("record_analytics_prompt_response", R"({"enabled":true})");
    status = json::parse(agreed.text);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["declinedPolicyVersion"], nullptr);
    EXPECT_EQ(status["declinedAt"], nullptr);
    // The answer has to reach the file as well as the state in memory; reading the file back shows
    // that it would survive a restart.
    EXPECT_EQ(MUST(load_config(dir / ".halvo.json")).analytics, MUST(state->copy_config()).analytics);
    client->flush();
    // Consent is already on when the answer is recorded, so agreeing is itself the first event and
    // the only one.
    ASSERT_EQ(collector.events().size(), 1u);
    EXPECT_EQ(collector.events()[0]["event"], "analytics_enabled");

    std::vector<std::string> keys;
    // Parsed with the ordered type because plain nlohmann::json sorts its keys, which would hide
    // the order in which the command wrote them.
    const auto ordered = nlohmann::ordered_json::parse(call("get_analytics_status").text);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "enabled", "debug", "buildProfile", "appKeyRegion", "ingestTarget",
                                              "policyVersion", "promptedPolicyVersion", "declinedPolicyVersion",
                                              "declinedAt"}));
}

TEST(AnalyticsClientDelivery, SilentCollectorReleasesTheFlush) {
    LocalServer silent;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    silent.server().Post("/batch", [&](const httplib::Request&, httplib::Response&) {
        // Holds the request open without an answer until the test releases it. The 30 seconds only
        // cap the wait, far beyond the client's 300 ms, so it is the client's limit that ends the
        // request.
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    });
    while (!silent.server().is_running()) std::this_thread::yield();
    {
        // The client lives in its own block so that its destructor runs while the collector is
        // still silent. The second event is left in the queue for that destructor to deal with.
        AnalyticsClientOptions options;
        options.app_key = "p-DEV-0123456789";
        options.endpoint = silent.url("/batch");
        options.timeout = std::chrono::milliseconds(300);
        AnalyticsClient client(options);
        client.record("app_exited", std::nullopt);
        client.flush();  // returns once the request's time limit passed
        client.record("app_exited", std::nullopt);
    }  // and so does the bounded flush at the end
    {
        // The flag changes under the same mutex that the waiting handler uses for its check, so
        // the wake-up cannot slip in between check and wait. Both requests may still be held,
        // hence notify_all below.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
}


TEST(ClassifyRunError, FirstMatchingRule) {
    struct Case {
        const char* error;
        const char* kind;
    };
    // The rules are tried in order and the first hit wins, so a text that fits several takes the
    // earliest: "API error 503" is a server error, while "API error 400" fits nothing narrower and
    // ends as provider_api. Capitals make no difference: "sidecar transport" and "Sidecar
    // terminated" both match.
    const Case cases[] = {
        {"AbortError: the user aborted", "user_canceled"},
        {"User canceled the request", "user_canceled"},
        {"Request timed out", "timeout"},
        {"provider timeout after 60 s", "timeout"},  // timeout before provider
        {"sidecar transport closed", "sidecar_transport"},
        {"Sidecar terminated with signal 9", "sidecar_transport"},
        {"sidecar restarted", "unknown"},           // sidecar alone falls through
        {"sidecar provider said no", "provider_api"},
        {"401 Unauthorized", "provider_auth"},
        {"authentication required", "provider_auth"},
        {"Invalid API key", "provider_auth"},
        {"Rate limit reached", "provider_rate_limit"},
        {"HTTP 429", "provider_rate_limit"},
        {"code:429", "unknown"},                    // no blank before the digits
        {"No endpoints found for model", "provider_routing"},
        {"API error 503 from upstream", "provider_server"},
        {"internal server error", "provider_server"},
        {"API error 400", "provider_api"},
        {"database is locked", "app"},
        {"database not initialized", "app"},
        {"Permission denied", "app"},
        {"  something else  ", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(classify_run_error(c.error), c.kind);
    }
}

// Adds an index database holding one started run, which is where finished-run events take their
// provider_kind from.
class AiRunAnalyticsTest : public AnalyticsTest {
protected:
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow. The database must be installed before the run is started, since with_db works on the
    // installed connection.
    AiRunAnalyticsTest() {
        auto opened = open_database(dir / "index.db", 8);
        EXPECT_TRUE(opened.ok());
        if (opened.ok()) {
            EXPECT_TRUE(state->install_db(DbConnection(opened->release())).ok());
        }
        EXPECT_TRUE(state->with_db([](sqlite3& db) -> Result<void> {
                              start_run(db, "run-1", "session-1", "openrouter-api");
                              return {};
                          }).ok());
    }
};

TEST_F(AiRunAnalyticsTest, CompletedRunWithMetricsWaitsForTheNextBatch) {
    consent(true);
    AiRunMetrics metrics;
    metrics.endpointKind = "openrouter";
    metrics.totalMs = 1200;
    metrics.historyTurns = 4;
    metrics.persistMs = 3;
    // A measured zero is still a measurement and is sent as 0; metrics left unset do not appear in
    // the event at all.
    metrics.analyticsQueueMs = 0;
    ASSERT_OK(track_ai_run_finished(*t.app, "run-1", "completed", std::nullopt, &metrics));
    EXPECT_TRUE(collector.events().empty()) << "a completed run is not flushed at once";
    client->flush();
    auto events = collector.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "ai_run_finished");
    // The names change on the way out: persistMs and analyticsQueueMs gain a "backend_" prefix,
    // while totalMs and historyTurns are only respelled.
    EXPECT_EQ(events[0]["properties"], (json{{"provider_kind", "openrouter-api"},
                                             {"status", "completed"},
                                             {"endpoint_kind", "openrouter"},
                                             {"total_ms", 1200},
                                             {"history_turns", 4},
                                             {"backend_persist_ms", 3},
                                             {"backend_analytics_queue_ms", 0}}));
}

TEST_F(AiRunAnalyticsTest, FailedRunIsFlushedWithItsErrorKind) {
    consent(true);
    AiRunMetrics metrics;
    metrics.endpointKind = "OpenRouter";  // not one of the passed kinds as written
    // The error text itself never appears among the properties, only the kind it was sorted into.
    // The endpoint kind is dropped without failing the call, because matching is case-sensitive.
    ASSERT_OK(track_ai_run_finished(*t.app, "run-1", "error", std::string(" Request timed out "), &metrics));
    auto events = collector.events();  // no flush here: the call already delivered it
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["properties"],
              (json{{"error_kind", "timeout"}, {"provider_kind", "openrouter-api"}, {"status", "error"}}));
}

TEST_F(AiRunAnalyticsTest, UnknownRunBlankErrorAndNoConsent) {
    ASSERT_OK(track_ai_run_finished(*t.app, "run-1", "failed", std::string("boom"), nullptr));
    client->flush();
    EXPECT_TRUE(collector.events().empty()) << "no consent: nothing read or sent";

    consent(true);
    // A run missing from the database still produces the event, but without properties: even the
    // status passed in is left out.
    ASSERT_OK(track_ai_run_finished(*t.app, "no-such-run", "failed", std::string("   "), nullptr));
    auto events = collector.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "ai_run_finished");
    EXPECT_EQ(events[0]["properties"], json::object());

    // For a known run a blank error only drops error_kind; provider and status are still sent. The
    // event arrives without a flush, as failed runs are delivered at once.
    ASSERT_OK(track_ai_run_finished(*t.app, "run-1", "failed", std::string("   "), nullptr));
    events = collector.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["properties"], (json{{"provider_kind", "openrouter-api"}, {"status", "failed"}}));
}

TEST_F(AiRunAnalyticsTest, ReachedThroughTheHook) {
    consent(true);
    fill_analytics_hooks(*t.app);  // its own client is dropped: the collector's came first
    ASSERT_TRUE(t.app->hooks().track_ai_run_finished);
    // The hook passes its arguments to the same tracking code, so the run's status triggers
    // immediate delivery and the error is classified as in a direct call.
    ASSERT_OK(t.app->hooks().track_ai_run_finished("run-1", "auth_required", std::string("Unauthorized"), nullptr));
    auto events = collector.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["properties"]["error_kind"], "provider_auth");
}

TEST_F(AiRunAnalyticsTest, NoDatabase) {
    // With consent on, the call goes as far as looking up the run, and the empty connection then
    // surfaces as an error instead of being swallowed.
    consent(true);
    ASSERT_OK(state->install_db(DbConnection{}));
    auto result = track_ai_run_finished(*t.app, "run-1", "completed", std::nullopt, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "database not initialized");
}

}  // namespace
}  // namespace halvo::testing
