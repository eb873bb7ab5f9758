// The run's image resolution holds the database lock only while it reads the rows: real images,
// a real index behind a real AppState.
#include "run_start/provider_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "attachment_store/portable_store.h"
#include "attachments/attachment_rows.h"
#include "config/config_file.h"
#include "image_fixtures.h"
#include "image_optimization/image_optimizer.h"
#include "index/open_database.h"
#include "runs/runs_fixture.h"
#include "state/app_state.h"
#include "test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks how resolving a run's images shares the database with other threads. SetUp opens an index
// on disk and hands it to the state; import() makes an image with a command-line tool, stores it
// in the vault and writes its row, and resolve_one() then resolves it for a provider. The
// optimizer's test seams live outside the fixture, so TearDown resets them and waits for the
// worker.
class ProviderImages : public ::testing::Test {
protected:
    void SetUp() override {
        testing::dev_log_text();
        // Clears a value inherited from the shell, so the result does not depend on where the
        // tests run.
        unsetenv("HALVO_AI_IMAGE_OPTIMIZATION");
        fs::create_directories(vault);
        auto db = open_database(dir / "index.db", 8);
        ASSERT_OK(db);
        HalvoConfig config = default_config();
        config.notesDir = vault.string();
        // release() gives up the connection held by db, leaving the state as its one owner.
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection(db->release()), config);
    }
    void TearDown() override {
        set_image_optimizer_seams_for_testing({});
        EXPECT_TRUE(wait_for_image_optimizer_worker(std::chrono::seconds(60)));
    }

    // `make` is a command without its output path, which is appended here; the extension in `name`
    // tells the tool which format to write.
    AttachmentRef import(const std::string& make, const std::string& name, const std::string& mime) {
        const fs::path made = dir / ("made-" + name);
        testing::run_tool(make + " " + made.string());
        auto record = testing::add_image_attachment(vault, made, name, mime);
        EXPECT_OK(state->with_db([&](sqlite3& db) { return upsert_attachment_row(db, attachment_row_from_record(record, {})); }));
        return testing::attachment_ref_for(vault, record);
    }

    ResolvedProviderImageCandidate resolve_one(const AttachmentRef& ref, const std::string& provider) {
        return testing::first_candidate(resolve_provider_images(*state, vault, true, provider, {ref}));
    }

    TempDir dir;
    fs::path vault = dir / "vault";
    std::shared_ptr<AppState> state;
};

TEST_F(ProviderImages, TheDatabaseIsFreeWhileAnImageIsMade) {
    const auto photo = import("convert -size 6000x4000 gradient:gold-teal", "big.jpg", "image/jpeg");
    ImageOptimizerTestSeams seams;
    // Longer than the 30 seconds the seam below may spend waiting for its query.
    seams.worker_wait = std::chrono::seconds(120);
    std::future<Result<std::string>> query;
    seams.before_job = [&](const ImageDerivativeJob&) {
        // The query gets its own thread so that this one can limit its wait. If the lock were held
        // while the image is made, the query could not finish and wait_for would time out.
        query = std::async(std::launch::async, [&] {
            return state->with_db([](sqlite3& db) -> Result<std::string> {
                return Result<std::string>(testing::query_text(db, "SELECT group_concat(id) FROM attachments"));
            });
        });
        EXPECT_EQ(query.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    };
    set_image_optimizer_seams_for_testing(seams);
    const auto got = resolve_one(photo, "anthropic-api");
    // The future is set only inside the seam, so this also proves that a job ran; get() on an
    // empty future is undefined.
    ASSERT_TRUE(query.valid());
    auto answered = query.get();
    ASSERT_OK(answered);
    EXPECT_EQ(answered.value(), photo.id);
    EXPECT_EQ(got.source, "optimized_derivative");
    // The 3:2 shape is kept: 6000x4000 at a width of 1800 gives 1800 * 4000 / 6000 = 1200.
    EXPECT_EQ(got.width, 1800);
    EXPECT_EQ(got.height, 1200);
}

TEST_F(ProviderImages, WithoutADatabaseNothingIsResolved) {
    const auto photo = import("convert -size 40x30 xc:red", "r.png", "image/png");
    // Comes after import(), which still needs the open database to write its row.
    ASSERT_OK(state->install_db(DbConnection()));
    auto failed = resolve_provider_images(*state, vault, true, "openrouter-api", {photo});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "database not initialized");
    // An empty list succeeds even now, so the missing database matters only when there is an image
    // to look up.
    auto none = resolve_provider_images(*state, vault, true, "openrouter-api", {});
    ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace halvo
