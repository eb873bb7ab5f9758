// The optimiser's start-up, its environment switch and the one-job-at-a-time runner, with jobs
// held at their start by the test seam so that each overlap is certain.
#include "image_optimization/image_optimizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>

#include "attachment_store/portable_store.h"
#include "image_fixtures.h"
#include "image_optimization/derivative_upkeep.h"
#include "test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST(ImageOptimizer, EnvironmentSwitch) {
    struct Case {
        const char* value;  // nullptr: unset
        bool enabled;
    };
    // Only 0, no, off and false switch the optimiser off, in either case and with white space
    // around them, which includes the Unicode em space of the last entry. Anything else leaves it
    // on: unset, empty, a word such as "disabled", or a byte that is not valid UTF-8.
    const Case cases[] = {{nullptr, true}, {"", true},     {"0", false},     {"no", false},   {" OFF ", false},
                          {"False", false}, {"\tno\n", false}, {"1", true}, {"yes", true},  {"disabled", true},
                          {"\xff", true}, {"\xe2\x80\x83off", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("HALVO_AI_IMAGE_OPTIMIZATION", c.value, 1);
        else
            unsetenv("HALVO_AI_IMAGE_OPTIMIZATION");
        EXPECT_EQ(image_optimization_enabled_by_env(), c.enabled);
    }
    // The environment belongs to the whole process, so the last case must not reach the tests that
    // follow.
    unsetenv("HALVO_AI_IMAGE_OPTIMIZATION");
}

TEST(ImageOptimizer, StartsOnceHealthy) {
    // The log must be open before the optimiser starts, since the capabilities line is written
    // once, at the start.
    testing::dev_log_text();
    // The probe writes in a temporary folder of this test's own: other test programs running at
    // the same time start probes of their own in the shared one.
    TempDir own_temp;
    const char* shared_temp = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may no longer hold the old value after
    // the setenv below.
    const std::optional<std::string> saved_temp = shared_temp ? std::optional<std::string>(shared_temp) : std::nullopt;
    setenv("TMPDIR", own_temp.path().c_str(), 1);
    const auto first = init_image_optimizer();
    // Put back before the first assertion, so that a failing ASSERT cannot leave TMPDIR pointing
    // at a folder about to go.
    if (saved_temp) setenv("TMPDIR", saved_temp->c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(first.optimizer_available);
    EXPECT_TRUE(first.webp_encode);
    EXPECT_TRUE(first.heic_decode);
    EXPECT_FALSE(first.degraded_reason);
    EXPECT_FALSE(first.webp_encode_error);
    EXPECT_FALSE(first.heic_decode_error);
    ASSERT_TRUE(first.libvips_version);
    EXPECT_TRUE(first.libvips_version->starts_with("8."));
    EXPECT_EQ(first.cache_max_mem_bytes, 67108864u);
    EXPECT_EQ(first.cache_max_operations, 32);
    EXPECT_EQ(first.cache_max_files, 0);
    EXPECT_EQ(first.concurrency, 2);
    // Both later calls give the first result again, and the single log line counted below shows
    // that neither of them started anything.
    EXPECT_EQ(init_image_optimizer(), first);
    EXPECT_EQ(image_optimizer_capabilities(), first);
    const std::string log = testing::dev_log_text();
    EXPECT_EQ(occurrences(log, "image_optimization.image_optimizer_capabilities"), 1u);
    EXPECT_NE(log.find("INFO image_optimization.image_optimizer_capabilities webp_encode=true heic_decode=true "
                       "optimizer_available=true libvips_version="),
              std::string::npos)
        << log;
    // The newline in the expected text makes these the last fields of the line.
    EXPECT_NE(log.find("cache_max_mem_bytes=67108864 cache_max_operations=32 cache_max_files=0 concurrency=2\n"),
              std::string::npos)
        << log;
    // The probe leaves no file behind.
    EXPECT_TRUE(fs::is_empty(own_temp.path()));
}

// A vault with one image attachment, and jobs that wait at their start until released.
class WorkerJobs : public ::testing::Test {
protected:
    // Each test gets its own vault and record, and seams that hold the job on the worker. The hook
    // first reports through `entered` that the job has begun, then blocks on `gate`. With a wait
    // of only 300 ms, a dispatch of a held job times out quickly. The hook can serve one job only,
    // because a second set_value on the same promise throws; a test that runs further jobs
    // replaces the seams first.
    void SetUp() override {
        testing::dev_log_text();
        init_image_optimizer();
        const fs::path image = dir / "photo.png";
        testing::run_tool("convert -size 640x480 gradient:navy-gold " + image.string());
        vault = dir / "vault";
        record = testing::add_image_attachment(vault, image, "photo.png", "image/png", std::string("text"));
        ImageOptimizerTestSeams seams;
        seams.worker_wait = std::chrono::milliseconds(300);
        seams.before_job = [this](const ImageDerivativeJob&) {
            entered.set_value();
            gate.wait();
        };
        set_image_optimizer_seams_for_testing(seams);
    }
    void TearDown() override {
        // The gate opens first, or the wait below would run its full 60 seconds on a job that
        // cannot end. The seams go last, once no worker is left, because the hook uses this
        // fixture's members.
        release();
        EXPECT_TRUE(wait_for_image_optimizer_worker(std::chrono::seconds(60)));
        set_image_optimizer_seams_for_testing({});
    }
    // Both a test and TearDown may call this; the flag keeps the promise from being set twice,
    // which would throw.
    void release() {
        if (!released) open_gate.set_value();
        released = true;
    }
    // Carries the record as SetUp wrote it, not as the store holds it now, so a job does not know
    // of changes made in between.
    ImageDerivativeJob job() { return {vault, record, vault / record.relativePath, std::nullopt, {}}; }

    TempDir dir;
    fs::path vault;
    PortableAttachmentRecord record;
    std::promise<void> entered;
    std::promise<void> open_gate;
    // Must be declared after `open_gate`, whose future it takes while the members are being
    // initialised.
    std::shared_future<void> gate = open_gate.get_future().share();
    bool released = false;
};

TEST_F(WorkerJobs, SecondDispatchIsBusyAtOnce) {
    // Dispatching blocks its caller until the job ends or the wait runs out, so the first dispatch
    // needs a thread of its own.
    auto first = std::async(std::launch::async, [&] { return dispatch_image_derivative_job(job()); });
    // Without this wait the second dispatch could reach the worker first, and the first one would
    // be the busy one.
    entered.get_future().wait();
    // The first job is held inside the worker, so a second one that waited would never come back.
    auto second = dispatch_image_derivative_job(job());
    EXPECT_EQ(second.kind, DispatchOutcome::Kind::Busy);
    EXPECT_EQ(second.busy_error, "image optimizer already processing another image");
    // A provider dispatch meanwhile records the busy optimiser.
    ASSERT_OK_AND_ASSIGN(auto busy, ensure_image_derivative(vault, record, std::nullopt, {}, ImageOptimizationMode::Worker));
    EXPECT_EQ(busy.imageDerivatives.back().status, "optimizer_busy");
    EXPECT_EQ(busy.imageDerivatives.back().errorMessage, "image optimizer already processing another image");
    // The gate is still shut, so the first caller gave up after 300 ms, but its job goes on
    // holding the optimiser.
    EXPECT_EQ(first.get().kind, DispatchOutcome::Kind::TimedOut);
    release();
    // The job writes its record on the worker thread, so the store is read only once that thread
    // is done. Its "ready" then stands where "optimizer_busy" was last.
    ASSERT_TRUE(wait_for_image_optimizer_worker(std::chrono::seconds(60)));
    EXPECT_EQ(testing::stored_record(vault, record.fileHash).imageDerivatives.back().status, "ready");
}

TEST_F(WorkerJobs, JobWithinTheWaitIsFinished) {
    // These seams have no hook, so the job runs straight through, and the long wait leaves room
    // for a slow machine.
    ImageOptimizerTestSeams seams;
    seams.worker_wait = std::chrono::seconds(120);
    set_image_optimizer_seams_for_testing(seams);
    auto done = dispatch_image_derivative_job(job());
    ASSERT_EQ(done.kind, DispatchOutcome::Kind::Finished);
    ASSERT_TRUE(done.result && done.result->ok());
    EXPECT_EQ(done.result->value().imageDerivatives.back().status, "ready");
    // The record handed back is the one in the store, not a version of the caller's own.
    EXPECT_EQ(done.result->value(), testing::stored_record(vault, record.fileHash));
}

// Follows one job past its caller's patience: the caller records "timeout", another writer adds a
// link, then the gate opens and the job saves its result. The job started from a record without
// that link, so the link survives only if the job merges its outcome into the stored record
// instead of writing its own copy back.
TEST_F(WorkerJobs, TimedOutJobStillRecordsItsOutcomeBesideLaterChanges) {
    ASSERT_OK_AND_ASSIGN(auto timed_out,
                         ensure_image_derivative(vault, record, std::nullopt, {}, ImageOptimizationMode::Worker));
    EXPECT_EQ(timed_out.imageDerivatives.back().status, "timeout");
    EXPECT_EQ(timed_out.imageDerivatives.back().errorMessage, "image optimization timed out before provider dispatch");
    // The line reports 4000 ms although the seam cut the wait to 300, so the logged figure does
    // not follow the seam.
    EXPECT_NE(testing::dev_log_text().find("WARN image_optimization.image_optimization_timeout source_hash=" +
                                           record.fileHash + " profile=universal-v1 timeout_ms=4000"),
              std::string::npos);

    // The worker still holds the optimiser: an import's inline job is refused.
    auto refused = run_image_derivative_inline(job());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "image optimizer already processing another image");

    // A link written while the job runs survives the job's own write.
    ASSERT_OK(update_portable_attachment(
        vault, record.fileHash,
        [](std::optional<LoadedPortableAttachment> current) -> Result<std::optional<PortableAttachmentContent>> {
            current->record.linkedNotePaths.push_back("daily/today.md");
            return std::optional<PortableAttachmentContent>(
                PortableAttachmentContent{current->record, current->text, current->segments});
        }));
    release();
    ASSERT_TRUE(wait_for_image_optimizer_worker(std::chrono::seconds(60)));
    const auto stored = testing::stored_record(vault, record.fileHash);
    // One entry, not two: the finished job replaced the "timeout" entry instead of adding its own
    // beside it.
    ASSERT_EQ(stored.imageDerivatives.size(), 1u);
    EXPECT_EQ(stored.imageDerivatives[0].status, "ready");
    EXPECT_EQ(stored.linkedNotePaths, std::vector<std::string>{"daily/today.md"});
    ASSERT_OK_AND_ASSIGN(auto loaded, load_portable_attachment_record(vault, record.fileHash));
    EXPECT_EQ(loaded->text, "text");
}

TEST_F(WorkerJobs, WorkerThatEndsWithoutAResultIsDisconnected) {
    ImageOptimizerTestSeams seams;
    // The hook runs before the job's work, so the exception ends the job with no result to hand
    // over, and the waiting caller learns of the loss instead of timing out.
    seams.before_job = [](const ImageDerivativeJob&) { throw std::runtime_error("lost"); };
    set_image_optimizer_seams_for_testing(seams);
    auto outcome = dispatch_image_derivative_job(job());
    EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::Disconnected);
    // The worker may still be shutting down when the caller hears of the loss; without this wait
    // the next dispatch could be refused as busy. The throwing hook is still installed, so that
    // dispatch is lost as well and its outcome gets recorded.
    ASSERT_TRUE(wait_for_image_optimizer_worker(std::chrono::seconds(10)));
    ASSERT_OK_AND_ASSIGN(auto lost, ensure_image_derivative(vault, record, std::nullopt, {}, ImageOptimizationMode::Worker));
    EXPECT_EQ(lost.imageDerivatives.back().status, "worker_disconnected");
    EXPECT_EQ(lost.imageDerivatives.back().errorMessage, "image optimization worker disconnected");
    // The flag was released: a job runs again.
    set_image_optimizer_seams_for_testing({});
    ASSERT_TRUE(wait_for_image_optimizer_worker(std::chrono::seconds(10)));
    ASSERT_OK_AND_ASSIGN(auto made, run_image_derivative_inline(job()));
    EXPECT_EQ(made.imageDerivatives.back().status, "ready");
}

}  // namespace
}  // namespace halvo
