// The derivative bookkeeping in the portable store: reuse, regeneration and recorded failures,
// on real images in a temporary vault.
#include "image_optimization/derivative_upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "attachment_store/portable_store.h"
#include "attachments/pdf_fixtures.h"
#include "core/sha256.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs ensure_image_derivative in Inline mode on real images and checks its answer from several
// sides: the record it returns, the record read back from the store, the derivative file on disk
// and the diagnostic log. A test first adds an attachment, which writes its record, then passes
// that record or an altered copy to the optimizer. The vault belongs to one test, but the log
// grows over the whole test binary and the optimizer's seams outlive a test. Reuse is therefore
// judged by the change in a log count, and the seams are cleared after each test.
class DerivativeUpkeep : public ::testing::Test {
protected:
    // The log text is thrown away here; the call is made because the first one opens the log, and
    // this has to come before the optimizer starts.
    void SetUp() override {
        testing::dev_log_text();
        init_image_optimizer();
        vault = dir / "vault";
        image = dir / "photo.png";
        testing::run_tool("convert -size 900x600 gradient:orange-purple " + image.string());
    }
    // Hooks set by the tests capture their local variables by reference, so one left in place
    // would reach into a finished test. This runs after a failed ASSERT too.
    void TearDown() override { set_image_optimizer_seams_for_testing({}); }

    // Counts occurrences of the text, stepping on by one character after a hit, so the result
    // equals lines only while an event stands once per line. Earlier tests' lines are included:
    // compare with a count taken before the action, never with a fixed number.
    size_t count_lines(const std::string& event) {
        const std::string log = testing::dev_log_text();
        size_t n = 0;
        for (size_t at = 0; (at = log.find(event, at)) != std::string::npos; ++at) ++n;
        return n;
    }

    TempDir dir;
    fs::path vault;
    fs::path image;
};

TEST_F(DerivativeUpkeep, InlineMakesThenReusesAndRegeneratesAnAlteredFile) {
    // The upper-case type is deliberate input: the ready entry below shows that the type is
    // matched without regard to case.
    auto record = testing::add_image_attachment(vault, image, "photo.png", "IMAGE/PNG", std::string("caption"));
    ASSERT_OK_AND_ASSIGN(auto made, ensure_image_derivative(vault, record, std::string("caption"), {},
                                                            ImageOptimizationMode::Inline));
    ASSERT_EQ(made.imageDerivatives.size(), 1u);
    const auto entry = made.imageDerivatives[0];
    EXPECT_EQ(entry.profileId, "universal-v1");
    // Written out as a number, so a new optimizer version has to be entered here by hand. A later
    // test checks that an entry holding 4 is not reused.
    EXPECT_EQ(entry.optimizerVersion, 5u);
    EXPECT_EQ(entry.generationVersion, 1u);
    EXPECT_EQ(entry.status, "ready");
    // The path depends on the source hash and the profile alone, so a remake lands on the same
    // file. The altered-file steps below rely on this when they read `file` again.
    EXPECT_EQ(entry.derivativeRelativePath, "_halvo/attachments/derivatives/" + record.fileHash + "/universal-v1.webp");
    EXPECT_EQ(entry.optimizedMimeType, "image/webp");
    // Both sides lie under the 1800 limit tried further down, so the picture keeps its 900x600.
    EXPECT_EQ(entry.optimizedWidth, 900u);
    EXPECT_EQ(entry.optimizedHeight, 600u);
    EXPECT_EQ(entry.sourceHash, record.fileHash);
    EXPECT_FALSE(entry.errorMessage);
    ASSERT_TRUE(entry.createdAt);
    EXPECT_TRUE(entry.createdAt->ends_with("+00:00"));
    const fs::path file = vault / *entry.derivativeRelativePath;
    EXPECT_EQ(entry.optimizedBytes, fs::file_size(file));
    EXPECT_EQ(entry.optimizedHash, sha256_hex(testing::read_file(file)));
    EXPECT_EQ(testing::stored_record(vault, record.fileHash), made);
    ASSERT_OK_AND_ASSIGN(auto loaded, load_portable_attachment_record(vault, record.fileHash));
    EXPECT_EQ(loaded->text, "caption");
    EXPECT_NE(testing::dev_log_text().find("INFO image_optimization.image_optimized source_hash=" + record.fileHash),
              std::string::npos);

    // Current on disk: returned unchanged, one reuse line.
    const size_t reused = count_lines("image_optimization.image_optimization_reused");
    ASSERT_OK_AND_ASSIGN(auto again, ensure_image_derivative(vault, made, std::nullopt, {}, ImageOptimizationMode::Inline));
    EXPECT_EQ(again, made);
    EXPECT_EQ(count_lines("image_optimization.image_optimization_reused"), reused + 1);

    // The same size with other bytes: made again, and the entry names the new file.
    std::string altered = testing::read_file(file);
    // XOR with a non-zero value is sure to change the byte while the length stays the same. A
    // check of the size alone would still accept the file; the stored hash does not.
    altered.back() = static_cast<char>(altered.back() ^ 0x5a);
    testing::write_file(file, altered);
    ASSERT_OK_AND_ASSIGN(auto remade, ensure_image_derivative(vault, made, std::nullopt, {}, ImageOptimizationMode::Inline));
    EXPECT_EQ(count_lines("image_optimization.image_optimization_reused"), reused + 1);
    // The entry must not simply take over the altered bytes' hash. With the next check, this
    // proves the file was written anew and the entry describes the new content.
    EXPECT_NE(remade.imageDerivatives.back().optimizedHash, sha256_hex(altered));
    EXPECT_EQ(remade.imageDerivatives.back().optimizedHash, sha256_hex(testing::read_file(file)));
}

TEST_F(DerivativeUpkeep, TypesThatAreNotOptimisedAreLeftAlone) {
    // The file is a real PNG in each round, so the declared type alone decides. "image/jpg" is not
    // the registered name, which is image/jpeg.
    for (std::string mime : {"image/jpg", "application/pdf", ""}) {
        SCOPED_TRACE(mime);
        // The same image has the same hash and so the same record path; a vault per round keeps
        // one round's files out of the next.
        TempDir local;
        auto record = testing::add_image_attachment(local.path(), image, "photo.png", mime);
        const std::string before = testing::read_file(portable_record_path(local.path(), record.fileHash));
        ASSERT_OK_AND_ASSIGN(auto same, ensure_image_derivative(local.path(), record, std::nullopt, {},
                                                                ImageOptimizationMode::Inline));
        EXPECT_EQ(same, record);
        EXPECT_EQ(testing::read_file(portable_record_path(local.path(), record.fileHash)), before);
        EXPECT_FALSE(fs::exists(local.path() / "_halvo/attachments/derivatives"));
    }
}

TEST_F(DerivativeUpkeep, FailuresAreRecordedAndOtherProfilesKept) {
    const fs::path junk = dir / "junk.png";
    testing::write_file(junk, "not pixels");
    const fs::path pdf = dir / "document.png";
    testing::write_file(pdf, testing::pdf_with_text("a document named as a picture"));
    const fs::path svg = dir / "drawing.png";
    testing::write_file(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\"/>");
    // Decoding 36 MB of pixels takes far longer than a millisecond.
    const fs::path zeros = dir / "zeros.png";
    testing::run_tool("vips black " + zeros.string() + " 4000 3000 --bands 3");
    // A file of a few bytes whose interlaced pixels the loader would hold whole: 2 GB.
    const fs::path interlaced = dir / "interlaced.png";
    // 16 bits in each of four channels (colour type 6) make 8 bytes a pixel: 15811 x 15811 x 8 =
    // 1999901768, the figure expected in the message below.
    testing::write_png_header_only(interlaced, 15811, 15811, testing::PngInterlace::Adam7, 16, 6);
    const std::string not_allowed =
        "reading original image header from memory: loading image from memory buffer: content is not a JPEG, PNG, "
        "GIF, WebP or HEIC/HEIF image";
    struct Case {
        std::string name;
        fs::path source;
        bool delete_original;
        std::string status;
        std::string message_start;
        // Left empty by the cases that don't name it, which then run without a budget override.
        std::optional<std::chrono::milliseconds> budget;
    };
    const Case cases[] = {
        {"original deleted", image, true, "original_missing", "original asset is missing"},
        {"not an image", junk, false, "generation_failed", not_allowed},
        {"PDF named .png", pdf, false, "generation_failed", not_allowed},
        {"SVG named .png", svg, false, "generation_failed", not_allowed},
        {"interlaced PNG held whole past the limit", interlaced, false, "generation_failed",
         "15811x15811 interlaced PNG needs 1999901768 bytes decoded whole, over the whole-image decode limit of "
         "402653184 bytes"},
        {"over the time budget", zeros, false, "generation_failed",
         "image derivative took longer than the 1-millisecond limit", std::chrono::milliseconds(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the 1-millisecond budget cannot carry over into another
        // one.
        ImageOptimizerTestSeams seams;
        seams.derivative_time_budget = c.budget;
        set_image_optimizer_seams_for_testing(seams);
        TempDir local;
        auto record = testing::add_image_attachment(local.path(), c.source, "a.png", "image/png");
        PortableImageDerivativeRecord other;
        other.profileId = "thumbnail-v1";
        other.sourceHash = record.fileHash;
        PortableImageDerivativeRecord old_entry;
        old_entry.profileId = "universal-v1";
        old_entry.sourceHash = record.fileHash;
        // No case expects this status, so an old entry left standing cannot pass for the new
        // result.
        old_entry.status = "timeout";
        record.imageDerivatives = {other, old_entry};
        ASSERT_OK(write_portable_attachment(local.path(), record, std::nullopt, {}));
        // Removed after the record is written, so the store still names a file that is gone.
        if (c.delete_original) fs::remove(local.path() / record.relativePath);
        // The call itself succeeds: these failures are reported in the entry, not as an error
        // result.
        ASSERT_OK_AND_ASSIGN(auto result, ensure_image_derivative(local.path(), record, std::nullopt, {},
                                                                  ImageOptimizationMode::Inline));
        // Still two: the new universal-v1 entry takes the old one's place instead of being
        // appended, and the other profile keeps its position.
        ASSERT_EQ(result.imageDerivatives.size(), 2u);
        EXPECT_EQ(result.imageDerivatives[0], other);
        const auto& entry = result.imageDerivatives[1];
        EXPECT_EQ(entry.profileId, "universal-v1");
        EXPECT_EQ(entry.status, c.status);
        ASSERT_TRUE(entry.errorMessage);
        EXPECT_TRUE(entry.errorMessage->starts_with(c.message_start)) << *entry.errorMessage;
        EXPECT_FALSE(entry.derivativeRelativePath);
        EXPECT_FALSE(entry.optimizedBytes);
        EXPECT_EQ(testing::stored_record(local.path(), record.fileHash), result);
    }
}

TEST_F(DerivativeUpkeep, EntriesThatDoNotVerifyAreNotReused) {
    auto record = testing::add_image_attachment(vault, image, "photo.png", "image/png");
    ASSERT_OK_AND_ASSIGN(auto made, ensure_image_derivative(vault, record, std::nullopt, {}, ImageOptimizationMode::Inline));
    const auto ready = made.imageDerivatives.back();
    // The baseline: without it, the refusals below would also pass if nothing were ever reusable.
    ASSERT_TRUE(find_reusable_image_derivative(made));

    // A file outside the store with the right size and hash, named by a record held in memory.
    testing::write_file(vault / "assets/copy.webp", testing::read_file(vault / *ready.derivativeRelativePath));
    struct Case {
        std::string name;
        std::function<void(PortableImageDerivativeRecord&, PortableAttachmentRecord&)> change;
    };
    // Each change breaks one condition. 1048577 is one byte over 1 MiB and 1801 one pixel over
    // 1800, so a check that is off by one shows up. The changed fileHash no longer agrees with the
    // entry's sourceHash.
    const Case cases[] = {
        {"path outside the store", [](auto& e, auto&) { e.derivativeRelativePath = "assets/copy.webp"; }},
        {"made from another file", [](auto&, auto& r) { r.fileHash = std::string(64, 'c'); }},
        {"too large", [](auto& e, auto&) { e.optimizedBytes = 1048577; }},
        {"side over 1800", [](auto& e, auto&) { e.optimizedWidth = 1801; }},
        {"not ready", [](auto& e, auto&) { e.status = "timeout"; }},
        {"older optimiser", [](auto& e, auto&) { e.optimizerVersion = 4; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = made;
        // The first argument refers into the second, so a change must not add or remove entries,
        // which could leave that reference dangling.
        c.change(changed.imageDerivatives.back(), changed);
        EXPECT_FALSE(find_reusable_image_derivative(changed));
    }
    auto outside = made;
    outside.imageDerivatives.back().derivativeRelativePath = "assets/copy.webp";
    const size_t reused = count_lines("image_optimization_reused");
    ASSERT_OK_AND_ASSIGN(auto regenerated,
                         ensure_image_derivative(vault, outside, std::nullopt, {}, ImageOptimizationMode::Inline));
    EXPECT_EQ(count_lines("image_optimization_reused"), reused);
    // The result points back into the store, although a matching copy existed at the path handed
    // in.
    EXPECT_EQ(regenerated.imageDerivatives.back().derivativeRelativePath, ready.derivativeRelativePath);
}

TEST_F(DerivativeUpkeep, ChangesWrittenDuringAJobAreKept) {
    auto record = testing::add_image_attachment(vault, image, "photo.png", "image/png", std::string("words"));
    ImageOptimizerTestSeams seams;
    seams.before_job = [&](const ImageDerivativeJob& job) {
        auto linked = update_portable_attachment(
            job.vault, job.record.fileHash,
            [](std::optional<LoadedPortableAttachment> current) -> Result<std::optional<PortableAttachmentContent>> {
                // Dereferenced unchecked because add_image_attachment has already written this
                // record.
                current->record.linkedNotePaths.push_back("notes/linked.md");
                return std::optional<PortableAttachmentContent>(
                    PortableAttachmentContent{current->record, current->text, current->segments});
            });
        EXPECT_TRUE(linked.ok());
    };
    set_image_optimizer_seams_for_testing(seams);
    ASSERT_OK_AND_ASSIGN(auto made, ensure_image_derivative(vault, record, std::nullopt, {}, ImageOptimizationMode::Inline));
    // The record passed in has no such note. It can be here only because the result is built on
    // what the store held after the hook ran.
    EXPECT_EQ(made.linkedNotePaths, std::vector<std::string>{"notes/linked.md"});
    EXPECT_EQ(made.imageDerivatives.back().status, "ready");
    ASSERT_OK_AND_ASSIGN(auto loaded, load_portable_attachment_record(vault, record.fileHash));
    EXPECT_EQ(loaded->record, made);
    // Passing nullopt as the text leaves the stored text alone; it does not clear it.
    EXPECT_EQ(loaded->text, "words");
}

TEST_F(DerivativeUpkeep, InlineJobBesideARunningJobIsRefused) {
    auto record = testing::add_image_attachment(vault, image, "photo.png", "image/png");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    ImageOptimizerTestSeams seams;
    seams.before_job = [&](const ImageDerivativeJob&) {
        // Only the first job signals and waits. A second one getting this far would otherwise call
        // set_value again, which throws.
        if (!first.exchange(false)) return;
        entered.set_value();
        released.wait();
    };
    set_image_optimizer_seams_for_testing(seams);
    // launch::async is needed: a deferred task would not start until get(), and the wait below
    // would never end.
    auto running = std::async(std::launch::async, [&] {
        return ensure_image_derivative(vault, record, std::nullopt, {}, ImageOptimizationMode::Inline);
    });
    // From here the first job is known to be held in its hook, so the second call surely overlaps
    // it.
    entered.get_future().wait();
    const std::string before = testing::read_file(portable_record_path(vault, record.fileHash));
    auto refused = ensure_image_derivative(vault, record, std::nullopt, {}, ImageOptimizationMode::Inline);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "image optimizer already processing another image");
    // Unlike a failed job, a refused one leaves no entry: the record file stays the same byte for
    // byte.
    EXPECT_EQ(testing::read_file(portable_record_path(vault, record.fileHash)), before);
    // Must come before get(), which waits for the held job to finish.
    release.set_value();
    ASSERT_OK_AND_ASSIGN(auto made, running.get());
    EXPECT_EQ(made.imageDerivatives.back().status, "ready");
}

}  // namespace
}  // namespace halvo
