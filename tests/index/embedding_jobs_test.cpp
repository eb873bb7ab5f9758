/*
 * Runs the embedding jobs against a temporary index file and a fake HTTP embedding service. The
 * job tests insert pages through the fixture's connection, run a job on an AppState that has its
 * own connection to the same file, then check the rows in blocks_vec and the inputs the service
 * recorded. Tests about timing close the service's gate, wait until a request is held there,
 * examine the state, and open the gate again. The index is created for vectors of three values, so
 * an answer of another width reaches the store step and is refused there.
 */
#include "index/embedding_backfill.h"
#include "index/embedding_jobs.h"

#include <algorithm>
#include <future>

#include <thread>

#include <gtest/gtest.h>

#include "index/embedding_service_fixture.h"
#include "index/embedding_store.h"
#include "index/index_fixtures.h"
#include "index/search_index.h"
#include "index/sqlite_connection.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::FakeEmbeddingService;
using testing::insert_page;

// Members are destroyed in reverse order: the service stops first, then the database closes, and
// the folder that holds its file goes last.
class EmbeddingJobs : public ::testing::Test {
protected:
    // A failed ASSERT leaves db empty and the test body is skipped, but TearDown still runs. That
    // is why TearDown tests db before using it.
    void SetUp() override {
        auto opened = testing::open_index(dir.path(), 3);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        db.emplace(std::move(opened).release_value());
        service.set_default_vector({1, 2, 3});
    }
    void TearDown() override {
        if (db) testing::expect_healthy(*db);
    }
    sqlite3& conn() { return *db->handle(); }
    // Each call makes a new AppState with a new connection. An empty path leaves that connection
    // unopened and an empty URL leaves the embedding settings unset, which is how the refusal
    // cases are built. The width 3 must match the one in SetUp.
    std::shared_ptr<AppState> state(bool with_endpoint = true, bool with_database = true) {
        return testing::make_app_state(dir.path(), with_database ? dir / "index.db" : std::filesystem::path(),
                                       with_endpoint ? service.base_url() : "", 3);
    }
    std::vector<std::string> vector_pages() {
        return testing::column_of(conn(), "SELECT block_id FROM blocks_vec ORDER BY block_id");
    }
    // Sorted so that a test does not depend on the order in which pages were sent. Duplicates
    // stay, so a page sent twice would show up.
    std::vector<std::string> inputs() {
        std::vector<std::string> out;
        for (const auto& call : service.calls()) out.push_back(call.input);
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempDir dir;
    std::optional<Database> db;
    FakeEmbeddingService service;
};

TEST_F(EmbeddingJobs, ConfigurationChoosesTheEndpoint) {
    HalvoConfig config;
    // A default configuration has neither an embedding set nor an active provider, so there is no
    // endpoint.
    EXPECT_FALSE(embedding_endpoint(config).has_value());
    config.ui.activeProvider = "halvo-cloud";
    ProviderConfig cloud_provider;
    cloud_provider.kind = "halvo-cloud";
    cloud_provider.apiKey = "k";
    cloud_provider.baseUrl = "http://127.0.0.1:9";
    config.providers.push_back(cloud_provider);
    auto cloud = embedding_endpoint(config);
    ASSERT_TRUE(cloud.has_value());
    EXPECT_EQ(cloud->baseUrl, "http://127.0.0.1:9");
    // The cloud provider is still active here, so the changed result shows that the explicit
    // embedding set takes precedence over it.
    config.embedding = EmbeddingConfig{"http://127.0.0.1:8", "m", "", 5};
    EXPECT_EQ(embedding_endpoint(config), (EmbeddingEndpoint{"http://127.0.0.1:8", "m", "", 5}));
}

TEST_F(EmbeddingJobs, EmbedPagesStoresEachPageAndListsFailures) {
    insert_page(conn(), "pg_a", "Alpha", {"one"});
    insert_page(conn(), "pg_b", "Beta");
    // Title and blocks are joined with one space, so the empty title and the block " " give an
    // input of two spaces.
    insert_page(conn(), "pg_blank", "", {" "});
    // A well-formed response with an empty list is a failure of this page alone; the pages after
    // it are still processed.
    service.set_body("Beta", R"({"data":[]})");
    auto app = state();
    auto client = build_embedding_client(*embedding_endpoint(app->copy_config().value()));

    ASSERT_OK_AND_ASSIGN(auto outcome, embed_pages(*app, client, {"pg_a", "pg_b", "pg_blank", "pg_gone"}));
    // pg_a and pg_blank are counted. pg_gone is sent as an empty text but is neither counted as
    // stored nor listed as an error.
    EXPECT_EQ(outcome.stored, 2u);
    EXPECT_EQ(outcome.errors, (std::vector<PageEmbeddingError>{{"pg_b", "empty embedding response"}}));
    EXPECT_EQ(vector_pages(), (std::vector<std::string>{"pg_a", "pg_blank"}));
    // Sent as stored: blank text too. The page that is gone leaves no vector behind.
    EXPECT_EQ(inputs(), (std::vector<std::string>{"", "  ", "Alpha one", "Beta"}));

    // Without a database the whole call fails, instead of returning an outcome with one error per
    // page.
    auto closed = state(true, false);
    auto refused = embed_pages(*closed, client, {"pg_a"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "database not initialized");
}

// Unlike embed_pages, the backfill picks its own pages: those that have no vector yet and whose
// text is not blank. Failures go to stderr because the call hands back no outcome to check.
TEST_F(EmbeddingJobs, BackfillSkipsBlankPagesAndReportsFailures) {
    insert_page(conn(), "pg_ok", "Ready", {"text"});
    // The last block is not ASCII, so the blank check has to recognise more than ASCII whitespace.
    insert_page(conn(), "pg_blank", " ", {"\t", "\xE3\x80\x80"});
    insert_page(conn(), "pg_bad", "Broken");
    insert_page(conn(), "pg_done", "Done");
    // This page already has a vector, so its text "Done" must be missing from the inputs below.
    testing::store_vector(conn(), "pg_done", {9, 9, 9});
    service.set_body("Broken", R"({"error":"nope"})");

    ::testing::internal::CaptureStderr();
    embedding_backfill(*state(), std::chrono::milliseconds(0));
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(vector_pages(), (std::vector<std::string>{"pg_done", "pg_ok"}));
    EXPECT_EQ(inputs(), (std::vector<std::string>{"Broken", "Ready text"}));
    // The whole output is compared, so the skipped pages and the stored one must print nothing.
    EXPECT_EQ(err, "[watcher] embedding error for pg_bad: decoding embedding response: missing field `data`\n");
}

TEST_F(EmbeddingJobs, RequestsDuringASlowPassStartNoSecondThreadButOneMorePass) {
    insert_page(conn(), "pg_a", "Alpha", {"text"});
    service.set_body("Alpha text", R"({"error":"nope"})");  // never stored, so every pass asks again
    service.close_gate();
    auto app = state();
    EmbeddingBackfill backfill(std::chrono::milliseconds(0));
    ::testing::internal::CaptureStderr();
    backfill.request(app);
    // The first pass has to be under way before more requests arrive; otherwise they could merge
    // with the first one and the counts below would differ.
    ASSERT_TRUE(service.wait_until_request_held());
    for (int run = 0; run < 4; ++run) backfill.request(app);  // the watcher's next runs
    EXPECT_EQ(backfill.passes(), 1u);
    EXPECT_EQ(service.calls().size(), 1u);
    service.open_gate();
    backfill.wait_idle();
    (void)::testing::internal::GetCapturedStderr();
    // Five requests give two passes: the one that was held, and a single further pass for the four
    // that came meanwhile. The one page is asked for once per pass, hence two calls.
    EXPECT_EQ(backfill.passes(), 2u);
    EXPECT_EQ(service.calls().size(), 2u);
}

TEST_F(EmbeddingJobs, StoppingTheBackfillJoinsItAndStartsNothingMore) {
    insert_page(conn(), "pg_a", "Alpha", {"text"});
    // The second page is what makes the call count meaningful: a pass that ignored the stop would
    // send it as well.
    insert_page(conn(), "pg_b", "Beta", {"text"});
    service.close_gate();
    auto app = state();
    auto backfill = std::make_unique<EmbeddingBackfill>(std::chrono::milliseconds(0));
    backfill->request(app);
    ASSERT_TRUE(service.wait_until_request_held());
    // Leaves another pass pending, which the stop must drop.
    backfill->request(app);
    // Stopping joins the backfill thread, which is held at the gate. Calling it on this thread
    // would block before the gate could be opened.
    std::thread stopper([&] { backfill->stop(); });
    while (!backfill->stop_requested()) std::this_thread::yield();
    // Opened only once the stop flag is visible. Opening earlier would let the pass move on to
    // pg_b before it could notice the stop.
    service.open_gate();  // the request in flight ends; no further page, no further pass
    stopper.join();
    // A request made after the stop is ignored, so both counts stay at 1.
    backfill->request(app);
    EXPECT_EQ(backfill->passes(), 1u);
    EXPECT_EQ(service.calls().size(), 1u);
    backfill.reset();
}

TEST_F(EmbeddingJobs, BackfillEndsQuietlyWithoutEndpointOrDatabase) {
    // A page without a vector gives the backfill something to do, so the silence of the service
    // comes from the missing endpoint or database.
    insert_page(conn(), "pg_a", "Alpha");
    embedding_backfill(*state(false), std::chrono::milliseconds(0));
    embedding_backfill(*state(true, false), std::chrono::milliseconds(0));
    EXPECT_TRUE(service.calls().empty());
    EXPECT_TRUE(vector_pages().empty());
}

TEST_F(EmbeddingJobs, FillEmbeddingsCountsAndListsPages) {
    insert_page(conn(), "pg_a", "Alpha");
    // Empty title and empty block join to a single space. This job embeds such a page, while the
    // backfill skips it.
    insert_page(conn(), "pg_blank", "", {""});
    insert_page(conn(), "pg_short", "Short");
    insert_page(conn(), "pg_down", "Down");
    // The service answers this normally, but with two values for a table of three, so the failure
    // comes from storing and not from the request.
    service.set_vector("Short", {1, 2});
    service.set_body("Down", R"({"data":[]})");
    auto app = state();

    ASSERT_OK_AND_ASSIGN(auto first, fill_embeddings(*app));
    EXPECT_EQ(first.added, 2u);
    EXPECT_EQ(first.updated, 0u);
    EXPECT_EQ(first.removed, 0u);
    // The order of the errors is not part of what is tested, so they are sorted before being
    // compared by index.
    std::sort(first.errors.begin(), first.errors.end(),
              [](const SyncError& a, const SyncError& b) { return a.file_path < b.file_path; });
    ASSERT_EQ(first.errors.size(), 2u);
    EXPECT_EQ(first.errors[0], (SyncError{"pg_down", "empty embedding response"}));
    EXPECT_EQ(first.errors[1].file_path, "pg_short");  // the vector table refuses two values
    EXPECT_EQ(vector_pages(), (std::vector<std::string>{"pg_a", "pg_blank"}));
    EXPECT_EQ(inputs(), (std::vector<std::string>{" ", "Alpha", "Down", "Short"}));

    // With both answers repaired, the second run picks up just the two pages that failed. The
    // pages stored in the first run are not counted again.
    service.set_vector("Short", {1, 2, 3});
    service.set_body("Down", R"({"data":[{"embedding":[0,0,1]}]})");
    ASSERT_OK_AND_ASSIGN(auto second, fill_embeddings(*app));
    EXPECT_EQ(second.added, 2u);
    EXPECT_TRUE(second.errors.empty());

    // Every page now has a vector, so nothing is left to add and the run ends quickly.
    ASSERT_OK_AND_ASSIGN(auto third, fill_embeddings(*app));
    EXPECT_EQ(third.added, 0u);
    EXPECT_TRUE(third.errors.empty());
    EXPECT_LT(third.duration_ms, 1000u);
}

// The same two gaps that end embedding_backfill quietly are returned as errors here.
TEST_F(EmbeddingJobs, FillEmbeddingsRefusals) {
    auto no_config = fill_embeddings(*state(false));
    ASSERT_FALSE(no_config.ok());
    EXPECT_EQ(no_config.error().message(), "no embedding config");
    auto no_database = fill_embeddings(*state(true, false));
    ASSERT_FALSE(no_database.ok());
    EXPECT_EQ(no_database.error().message(), "database not initialized");
}

// While the service holds a request, another user of the database gets the lock at once.
TEST_F(EmbeddingJobs, NoOperationHoldsTheDatabaseWhileTheServiceWaits) {
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<AppState>)> run;
    };
    const Case cases[] = {
        {"embed_pages",
         [](std::shared_ptr<AppState> app) {
             // embed_pages takes its client from the caller, so this case builds one from the same
             // configuration the other jobs read through the app.
             auto client = build_embedding_client(*embedding_endpoint(app->copy_config().value()));
             (void)embed_pages(*app, client, {"pg_a"});
         }},
        {"backfill", [](std::shared_ptr<AppState> app) { embedding_backfill(*app, std::chrono::milliseconds(0)); }},
        {"fill_embeddings", [](std::shared_ptr<AppState> app) { (void)fill_embeddings(*app); }},
        {"search", [](std::shared_ptr<AppState> app) { (void)search_index(*app, "alpha", std::nullopt, std::nullopt); }},
    };
    insert_page(conn(), "pg_a", "Alpha");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a page without a vector. If one case left a vector behind, the backfill
        // or fill_embeddings would send nothing and no request would reach the gate.
        ASSERT_OK(execute_statements(conn(), "DELETE FROM blocks_vec"));
        auto app = state();
        service.close_gate();
        std::thread worker([&] { c.run(app); });
        ASSERT_TRUE(service.wait_until_request_held());

        // Runs on another thread so that a held lock shows up as a timeout instead of blocking the
        // test itself.
        auto probe = std::async(std::launch::async, [&] {
            return app->with_db([](sqlite3& db) -> Result<size_t> { return testing::column_of(db, "SELECT id FROM blocks").size(); });
        });
        // Must be recorded before the gate opens: afterwards the probe would get the lock even if
        // the job had held it during the request.
        bool answered = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The check on answered comes after the join, so that the worker can finish even when the
        // case fails.
        service.open_gate();
        worker.join();
        EXPECT_TRUE(answered) << "the database lock was held during the request";
        auto rows = probe.get();
        ASSERT_OK(rows);
        EXPECT_EQ(rows.value(), 1u);
    }
}

}  // namespace
}  // namespace halvo
