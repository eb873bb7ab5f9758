// An optimiser whose libvips start fails, and one without a HEIC loader: each in a process of its
// own, since the optimiser starts once per process.
#include "image_optimization/image_optimizer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "image_fixtures.h"
#include "image_optimization/derivative_generation.h"
#include "image_optimization/derivative_upkeep.h"
#include "test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One body for two runs, chosen by HALVO_TEST_NO_HEIC_LOADER. When it is set, libvips starts
// normally but the HEIC loader is looked up under a name that does not exist; otherwise the start
// itself fails. Both runs then send the same HEIC image through the worker path and check the
// capabilities, the stored entry and the log.
TEST(ImageOptimizerStart, DegradedStartIsRecordedAndNeverRetried) {
    testing::dev_log_text();
    const bool without_heic = std::getenv("HALVO_TEST_NO_HEIC_LOADER") != nullptr;
    int starts = 0;
    ImageOptimizerTestSeams seams;
    if (without_heic)
        seams.heic_loader = "heifload_missing";
    else
        seams.start = [&](const char* name) {
            ++starts;
            EXPECT_STREQ(name, "Halvo image optimization");
            // Non-zero means failure, as with vips_init.
            return 1;
        };
    // The seams must be in place before the next line, as the first request for capabilities
    // starts the optimiser and its outcome stays for the life of the process.
    set_image_optimizer_seams_for_testing(seams);
    const auto caps = image_optimizer_capabilities();
    EXPECT_EQ(init_image_optimizer(), caps);

    TempDir dir;
    const fs::path image = dir / "a.heic";
    // The image comes from command-line tools in processes of their own, so it can be made even
    // though libvips did not start in this one.
    testing::run_tool("convert -size 64x48 xc:teal " + dir.path().string() + "/a.png && vips heifsave " +
                      dir.path().string() + "/a.png " + image.string());
    auto record = testing::add_image_attachment(dir / "vault", image, "a.heic", "image/heic");
    ASSERT_OK_AND_ASSIGN(auto result, ensure_image_derivative(dir / "vault", record, std::nullopt, {},
                                                              ImageOptimizationMode::Worker));
    const auto& entry = result.imageDerivatives.back();
    // Read after the dispatch, so that it holds the start's line and the warning about this image.
    const std::string log = testing::dev_log_text();

    if (without_heic) {
        EXPECT_TRUE(caps.optimizer_available);
        EXPECT_FALSE(caps.heic_decode);
        EXPECT_EQ(caps.heic_decode_error, "locating HEIC loader operation: libvips operation unavailable: heifload_missing");
        // A missing HEIC loader does not degrade the optimiser as a whole: it stays available, and
        // only the HEIC image is turned away.
        EXPECT_FALSE(caps.degraded_reason);
        EXPECT_NE(log.find("heic_decode=false optimizer_available=true"), std::string::npos) << log;
        EXPECT_NE(log.find(" degraded_reason= webp_encode_error= heic_decode_error=\"locating HEIC loader operation: "
                           "libvips operation unavailable: heifload_missing\""),
                  std::string::npos)
            << log;
        EXPECT_EQ(entry.status, "heic_decode_unavailable");
        EXPECT_EQ(entry.errorMessage, "libvips HEIC/HEIF decode capability unavailable");
        EXPECT_NE(log.find("WARN image_optimization.image_optimization_unavailable source_hash=" + record.fileHash +
                           " relative_path=assets/a.heic mime_type=image/heic degraded_reason=heic_decode_unavailable "
                           "webp_encode=true heic_decode=false optimizer_available=true"),
                  std::string::npos)
            << log;
        // The rest is about the failed start, whose counting hook is not installed in this run.
        return;
    }
    const std::string reason = "libvips_init_failed: vips error: InitializationError - Failed to init libvips";
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(caps.optimizer_available);
    EXPECT_FALSE(caps.webp_encode);
    EXPECT_FALSE(caps.heic_decode);
    EXPECT_EQ(caps.degraded_reason, reason);
    EXPECT_FALSE(caps.libvips_version);
    // The configured limits are reported even when the start failed; only the abilities and the
    // version are absent.
    EXPECT_EQ(caps.cache_max_mem_bytes, 67108864u);
    EXPECT_EQ(caps.concurrency, 2);
    EXPECT_EQ(entry.status, "optimizer_unavailable");
    EXPECT_EQ(entry.errorMessage, reason);

    // Reading dimensions needs the optimiser too. It fails with the stored reason, and the count
    // after it is still 1, so no second start was tried.
    auto sides = read_image_dimensions(image);
    ASSERT_FALSE(sides.ok());
    EXPECT_EQ(sides.error().to_string(), "image optimizer unavailable: " + reason);
    EXPECT_EQ(starts, 1);
    EXPECT_NE(log.find("webp_encode=false heic_decode=false optimizer_available=false"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvo
