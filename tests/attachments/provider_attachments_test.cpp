// Which file each image attachment offers a provider: real images made here, their records in a
// temporary vault's store and their rows in a real index, resolved per provider.
#include "attachments/provider_attachments.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "attachment_store/portable_store.h"
#include "attachments/pdf_fixtures.h"
#include "core/sha256.h"
#include "image_fixtures.h"
#include "image_optimization/derivative_upkeep.h"
#include "image_optimization/provider_image_rules.h"
#include "index/open_database.h"
#include "test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The first check that fails gives the reason, in the order provider, HEIC, type, empty, too
// large, then dimensions missing, invalid and too large. Several cases would fail more than one
// check, which pins that order.
TEST(ProviderImageRules, CheckInOrder) {
    struct Case {
        std::string provider, mime;
        int64_t bytes;
        std::optional<int64_t> width, height;
        // No value means that the image is accepted.
        std::optional<std::string> reason;
    };
    // The limits are inclusive: 1048576 bytes and sides of 1800 pass, while 1048577 bytes or a
    // side of 1801 fail. "Anthropic-api" is refused although "IMAGE/JPG" passes, so provider names
    // are compared with case and image types without. The HEIF case is far too large and lacks
    // dimensions, yet it reports its type first.
    const Case cases[] = {
        {"openai-api", "image/png", 200000, 800, 600, "provider_does_not_support_native_images"},
        {"Anthropic-api", "image/png", 200000, 800, 600, "provider_does_not_support_native_images"},
        {"anthropic-api", "image/heic", 1, 1, 1, "raw_heic_not_provider_safe"},
        {"anthropic-api", "IMAGE/HEIF", 99999999, std::nullopt, std::nullopt, "raw_heic_not_provider_safe"},
        {"anthropic-api", "IMAGE/JPG", 500000, 1200, 900, std::nullopt},
        {"anthropic-api", "image/bmp", 10, 10, 10, "mime_not_provider_safe"},
        {"openrouter-api", "image/gif", 0, 10, 10, "candidate_empty_or_missing"},
        {"openrouter-api", "image/png", 1048577, 10, 10, "candidate_too_large"},
        {"openrouter-api", "image/png", 1048576, 1800, 1800, std::nullopt},
        {"openrouter-api", "image/webp", 1000, 10, std::nullopt, "dimensions_unavailable"},
        {"openrouter-api", "image/webp", 1000, 0, 10, "dimensions_invalid"},
        {"openrouter-api", "image/webp", 1000, 1801, 10, "dimensions_too_large"},
        {"openrouter-api", "image/webp", 1000, 10, 1801, "dimensions_too_large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + " " + c.mime + " " + std::to_string(c.bytes));
        EXPECT_EQ(check_original_image_for_provider(c.provider, c.mime, c.bytes, c.width, c.height), c.reason);
    }
    EXPECT_TRUE(is_provider_native_image("openrouter-api", "Image/Jpg"));
    EXPECT_FALSE(is_provider_native_image("openai-api", "image/png"));
}

TEST(ProviderImageRules, ApplyImageDerivative) {
    const std::string hash(64, 'a');
    PortableAttachmentRecord record;
    record.fileHash = hash;
    PortableImageDerivativeRecord ready;
    ready.profileId = "universal-v1";
    ready.optimizerVersion = 5;
    ready.generationVersion = 1;
    ready.derivativeRelativePath = "_halvo/attachments/derivatives/" + hash + "/universal-v1.webp";
    ready.optimizedMimeType = "image/webp";
    ready.optimizedBytes = 1234;
    ready.optimizedWidth = 1800;
    ready.optimizedHeight = 900;
    ready.optimizedHash = std::string(64, 'd');
    ready.sourceHash = hash;
    ready.status = "ready";
    // Differs from the ready entry in its status alone, so whatever changes between the two
    // results comes from that.
    PortableImageDerivativeRecord timed_out = ready;
    timed_out.status = "timeout";

    AttachmentRef page;
    // The reference arrives with values of its own, which shows for each outcome whether they are
    // overwritten or kept.
    page.optimizedMimeType = "image/png";
    page.optimizedBytes = 7;

    // A ready derivative replaces the optimized fields as a group, including the page's type and
    // size. The absolute path is the vault, a slash and the stored relative path.
    record.imageDerivatives = {ready};
    AttachmentRef a = page;
    apply_image_derivative(a, "/v", record);
    EXPECT_EQ(a.optimizedAbsolutePath, "/v/" + *ready.derivativeRelativePath);
    EXPECT_EQ(a.optimizedRelativePath, ready.derivativeRelativePath);
    EXPECT_EQ(a.optimizedMimeType, "image/webp");
    EXPECT_EQ(a.optimizedBytes, 1234);
    EXPECT_EQ(a.optimizedWidth, 1800);
    EXPECT_EQ(a.optimizedHeight, 900);
    EXPECT_EQ(a.optimizedHash, ready.optimizedHash);
    EXPECT_EQ(a.imageOptimizationStatus, "ready");

    // A derivative that is not ready passes on its status and nothing else: the page keeps
    // "image/png" and 7, and no path is filled in even though the entry has one.
    record.imageDerivatives = {timed_out};
    a = page;
    apply_image_derivative(a, "/v", record);
    EXPECT_EQ(a.imageOptimizationStatus, "timeout");
    EXPECT_EQ(a.optimizedMimeType, "image/png");
    EXPECT_EQ(a.optimizedBytes, 7);
    EXPECT_FALSE(a.optimizedAbsolutePath);

    // Without derivatives the reference is left exactly as it came, with no status set.
    record.imageDerivatives.clear();
    a = page;
    apply_image_derivative(a, "/v", record);
    EXPECT_EQ(a, page);
}

// A vault, its store and a migrated index.
class ProviderImages : public ::testing::Test {
protected:
    void SetUp() override {
        testing::dev_log_text();
        // The environment belongs to the whole process, so values from the shell or an earlier
        // test would otherwise decide which image is picked. Both variables are cleared again in
        // TearDown.
        unsetenv("HALVO_AI_IMAGE_OPTIMIZATION");
        unsetenv("HALVO_REQUIRE_OPTIMIZED_IMAGES");
        fs::create_directories(vault);
        auto opened = open_database(dir / "index.db", 8);
        ASSERT_OK(opened);
        db.emplace(std::move(opened).release_value());
    }
    void TearDown() override {
        unsetenv("HALVO_AI_IMAGE_OPTIMIZATION");
        unsetenv("HALVO_REQUIRE_OPTIMIZED_IMAGES");
        // Puts back an empty set of test hooks, so none that a test has set reaches the next one.
        set_image_optimizer_seams_for_testing({});
        // Runs before the members are destroyed, so background work has ended by the time the
        // database closes and the directory goes.
        EXPECT_TRUE(wait_for_image_optimizer_worker(std::chrono::seconds(60)));
    }

    // An imported image: the file under assets, its store record and its row.
    AttachmentRef import(const std::string& make, const std::string& name, const std::string& mime,
                         bool with_record = true) {
        // Made outside the vault, so the file under assets comes from the import step alone.
        const fs::path made = dir / ("made-" + name);
        std::string command = make;
        // Fills in every "{out}" in the command. It ends because the path put in does not contain
        // the marker itself.
        for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, made.string());
        testing::run_tool(command);
        auto record = testing::add_image_attachment(vault, made, name, mime);
        // Removes the record after the import, which leaves the file and the row: the state in
        // which the store has lost its entry.
        if (!with_record) fs::remove(portable_record_path(vault, record.fileHash));
        EXPECT_OK(upsert_attachment_row(*db->handle(), attachment_row_from_record(record, {})));
        // Kept by id because the store's record and derivative paths are built from the hash,
        // which tests look up here.
        hashes[record.id] = record.fileHash;
        return testing::attachment_ref_for(vault, record);
    }

    Result<std::vector<AttachmentRef>> resolve(std::vector<AttachmentRef> refs, const std::string& provider,
                                               bool config_enabled = true) {
        // The rows are read while the references are still intact; the next line moves them away.
        // An index error returns from here without resolving anything.
        auto rows = TRY(read_attachment_rows(*db->handle(), refs));
        return resolve_provider_images_from_rows(vault, config_enabled, provider, std::move(refs), rows);
    }

    ResolvedProviderImageCandidate resolve_one(const AttachmentRef& ref, const std::string& provider,
                                               bool config_enabled = true) {
        return testing::first_candidate(resolve({ref}, provider, config_enabled));
    }

    // Comes first because vault is built from it and because members are destroyed in reverse: the
    // database closes before the directory is removed.
    TempDir dir;
    fs::path vault = dir / "vault";
    std::optional<Database> db;
    std::map<std::string, std::string> hashes;
};

TEST_F(ProviderImages, EachProviderGetsWhatItCanTake) {
    // Both sides are below 1800, so the derivative keeps 1600 by 1000 and the same numbers hold
    // for the original.
    const auto photo = import("convert -size 1600x1000 gradient:skyblue-navy {out}", "photo.jpg", "image/jpeg");
    const std::string derivative = "_halvo/attachments/derivatives/" + hashes[photo.id] + "/universal-v1.webp";
    struct Case {
        std::string name;
        std::string provider;
        const char* optimization;  // HALVO_AI_IMAGE_OPTIMIZATION, nullptr unset
        const char* strict;        // HALVO_REQUIRE_OPTIMIZED_IMAGES
        bool config_enabled;
        std::string source, status;
        std::optional<std::string> reason;
        bool valid;
        std::optional<int64_t> width, height;
    };
    // The switches decide the source and the provider decides validity: openai-api is still given
    // the derivative, but marked unusable. Strict mode matters only where the original would be
    // used, so the openrouter-api case passes with it on while the one with optimisation off
    // fails. The odd spellings " Off" and " Yes " show that values are trimmed and compared
    // without case. For an unsupported provider the original comes back without sides.
    const Case cases[] = {
        {"derivative for anthropic", "anthropic-api", nullptr, nullptr, true, "optimized_derivative", "ready",
         std::nullopt, true, 1600, 1000},
        {"derivative for openrouter", "openrouter-api", nullptr, " Yes ", true, "optimized_derivative", "ready",
         std::nullopt, true, 1600, 1000},
        {"no native images for openai", "openai-api", nullptr, nullptr, true, "optimized_derivative", "ready",
         "provider_does_not_support_native_images", false, 1600, 1000},
        {"optimisation off by environment", "anthropic-api", " Off", nullptr, true, "original_fallback",
         "optimizer_unavailable", "optimization_disabled", true, 1600, 1000},
        {"optimisation off by configuration", "anthropic-api", nullptr, nullptr, false, "original_fallback",
         "optimizer_unavailable", "optimization_disabled", true, 1600, 1000},
        {"strict", "anthropic-api", "off", " Yes ", true, "original_fallback", "optimizer_unavailable",
         "strict_optimized_required", false, 1600, 1000},
        {"original for openai has no sides", "openai-api", "0", nullptr, true, "original_fallback",
         "optimizer_unavailable", "provider_does_not_support_native_images", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set or cleared in each round, so no case inherits a value from the
        // one before.
        if (c.optimization)
            setenv("HALVO_AI_IMAGE_OPTIMIZATION", c.optimization, 1);
        else
            unsetenv("HALVO_AI_IMAGE_OPTIMIZATION");
        if (c.strict)
            setenv("HALVO_REQUIRE_OPTIMIZED_IMAGES", c.strict, 1);
        else
            unsetenv("HALVO_REQUIRE_OPTIMIZED_IMAGES");
        const auto got = resolve_one(photo, c.provider, c.config_enabled);
        EXPECT_EQ(got.candidateVersion, 1);
        EXPECT_EQ(got.source, c.source);
        EXPECT_EQ(got.optimizationStatus, c.status);
        EXPECT_EQ(got.fallbackReason, c.reason);
        EXPECT_EQ(got.validForRequestedProvider, c.valid);
        EXPECT_EQ(got.validatedProvider, c.provider);
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
        const std::string relative = c.source == "optimized_derivative" ? derivative : "assets/photo.jpg";
        EXPECT_EQ(got.relativePath, relative);
        EXPECT_EQ(got.path, (vault / relative).string());
        EXPECT_EQ(got.mime, c.source == "optimized_derivative" ? "image/webp" : "image/jpeg");
        // Compared with the file on disk, so the size has to belong to the file that was actually
        // chosen.
        EXPECT_EQ(got.bytes, static_cast<int64_t>(fs::file_size(vault / relative)));
    }
    // Matches the line up to the byte count, which depends on the encoder and is left open.
    EXPECT_NE(testing::dev_log_text().find("INFO image_optimization.provider_image_resolved attachment_id=" + photo.id +
                                           " candidate_version=1 validated_provider=anthropic-api original_mime=image/jpeg "
                                           "resolved_mime=image/webp resolved_bytes="),
              std::string::npos);
}

TEST_F(ProviderImages, PathsComeFromTheStoreNeverFromThePage) {
    auto photo = import("convert -size 300x200 gradient:red-blue {out}", "p.png", "image/png");
    // Every path the page could supply points outside the vault, and a ready-made candidate is
    // planted as well, already marked valid. None of these may survive resolving.
    photo.absolutePath = "/etc/passwd";
    photo.relativePath = "../../etc/passwd";
    photo.optimizedAbsolutePath = "/etc/hosts";
    photo.optimizedRelativePath = "../etc/hosts";
    photo.optimizedMimeType = "image/webp";
    ResolvedProviderImageCandidate planted;
    planted.path = "/etc/shadow";
    planted.validForRequestedProvider = true;
    photo.resolvedProviderImage = planted;

    // An image the index does not know, and a text file: no candidate, page paths outside dropped.
    AttachmentRef unknown = photo;
    unknown.id = "att_000000000000000000000000";
    AttachmentRef text;
    text.id = "att_111111111111111111111111";
    text.mimeType = "text/plain";
    text.absolutePath = "/etc/passwd";
    // Carries the planted candidate on a reference that is not an image, so clearing it must not
    // depend on the type.
    text.resolvedProviderImage = photo.resolvedProviderImage;
    AttachmentRef shouting = photo;
    shouting.mimeType = "IMAGE/PNG";

    // Runs both ways, because the derivative and the original reach their paths by different
    // routes.
    for (const char* optimization : {"on", "off"}) {
        SCOPED_TRACE(optimization);
        setenv("HALVO_AI_IMAGE_OPTIMIZATION", optimization, 1);
        ASSERT_OK_AND_ASSIGN(auto resolved,
                             resolve({photo, unknown, text, shouting}, "anthropic-api"));
        const auto& candidate = resolved[0].resolvedProviderImage;
        ASSERT_TRUE(candidate);
        // The trailing slash matters: without it a sibling directory such as "vault2" would pass
        // as well.
        EXPECT_TRUE(candidate->path.starts_with(vault.string() + "/")) << candidate->path;
        EXPECT_TRUE(candidate->validForRequestedProvider);
        EXPECT_EQ(resolved[0].absolutePath, (vault / "assets/p.png").string());
        EXPECT_EQ(resolved[0].relativePath, "assets/p.png");
        // A derivative path need not be there with optimisation off, so it is checked only when
        // present.
        if (resolved[0].optimizedAbsolutePath) {
            EXPECT_EQ(*resolved[0].optimizedAbsolutePath,
                      (vault / "_halvo/attachments/derivatives" / hashes[photo.id] / "universal-v1.webp").string());
        }
        // Positions 1 to 3 are the unknown image, the text file and the upper-case type. Position
        // 0 is the one reference that gets a candidate.
        for (size_t i = 1; i < resolved.size(); ++i) {
            EXPECT_FALSE(resolved[i].resolvedProviderImage) << i;
            EXPECT_FALSE(resolved[i].optimizedAbsolutePath) << i;
        }
        // With no row to supply a path, the page's own is emptied and not passed through.
        EXPECT_EQ(resolved[1].absolutePath, "");
        EXPECT_EQ(resolved[2].absolutePath, "");
        // Not an image to the exact-prefix rule, but its row still names its file.
        EXPECT_EQ(resolved[3].absolutePath, (vault / "assets/p.png").string());
    }
}

TEST_F(ProviderImages, RecordWrittenFromTheRowWhenTheStoreHasNone) {
    // With optimisation off the original is used, so the test does not depend on a derivative
    // being made.
    setenv("HALVO_AI_IMAGE_OPTIMIZATION", "off", 1);
    const auto photo = import("convert -size 120x80 xc:green {out}", "g.png", "image/png", false);
    // Confirms the starting point. If the record were still there, the checks at the end would
    // prove nothing.
    ASSERT_FALSE(fs::exists(portable_record_path(vault, hashes[photo.id])));
    const auto got = resolve_one(photo, "openrouter-api");
    EXPECT_EQ(got.source, "original_fallback");
    EXPECT_TRUE(got.validForRequestedProvider);
    EXPECT_EQ(got.width, 120);
    // Resolving has a side effect here: it writes the lost record back to the store, with the id
    // and path that the row held.
    const auto stored = testing::stored_record(vault, hashes[photo.id]);
    EXPECT_EQ(stored.id, photo.id);
    EXPECT_EQ(stored.relativePath, "assets/g.png");
}

// The name and the declared type both say PNG, so only the content can give the file away. No
// dimensions can be read from it as a picture, and that is what makes the candidate invalid for a
// provider that otherwise takes PNG.
TEST_F(ProviderImages, DocumentsNamedAsPicturesAreNeverSentAsPictures) {
    const fs::path pdf = dir / "document.pdf";
    testing::write_file(pdf, testing::pdf_with_text("a page of a document"));
    const fs::path svg = dir / "drawing.svg";
    testing::write_file(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\"/>");
    struct Case {
        std::string name;
        fs::path content;
        const char* optimization;  // HALVO_AI_IMAGE_OPTIMIZATION
        std::string status;
    };
    // The status tells whether a derivative was tried and failed or was not tried at all. The
    // reason and the refusal are the same in both situations.
    const Case cases[] = {
        {"PDF, optimisation on", pdf, "on", "generation_failed"},
        {"PDF, optimisation off", pdf, "off", "optimizer_unavailable"},
        {"SVG, optimisation on", svg, "on", "generation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("HALVO_AI_IMAGE_OPTIMIZATION", c.optimization, 1);
        // A plain copy, so the bytes under the picture's name are still those of the document.
        const auto ref = import("cp '" + c.content.string() + "' {out}", "picture.png", "image/png");
        const auto got = resolve_one(ref, "anthropic-api");
        EXPECT_EQ(got.source, "original_fallback");
        EXPECT_EQ(got.optimizationStatus, c.status);
        EXPECT_EQ(got.fallbackReason, "dimensions_unavailable");
        EXPECT_FALSE(got.validForRequestedProvider);
        EXPECT_FALSE(got.width);
    }
}

TEST_F(ProviderImages, WebpAtExactlyTheLimitsPasses) {
    // Much smaller than the derivative planted below, so a width of 1800 or 64 in a result tells
    // which file it came from.
    const auto photo = import("convert -size 64x64 xc:white {out}", "w.png", "image/png");
    const std::string hash = hashes[photo.id];
    const std::string relative = "_halvo/attachments/derivatives/" + hash + "/universal-v1.webp";
    // A real 1800 x 1800 WebP padded with zeros to exactly 1048576 bytes.
    const fs::path webp = vault / relative;
    fs::create_directories(webp.parent_path());
    testing::run_tool("vips black " + webp.string() + " 1800 1800");
    std::string bytes = testing::read_file(webp);
    // Makes sure that the resize pads the file; were it already larger, resizing would cut real
    // image data.
    ASSERT_LT(bytes.size(), 1048576u);
    bytes.resize(1048576, '\0');
    testing::write_file(webp, bytes);
    auto record = testing::stored_record(vault, hash);
    // Describes the padded file exactly. Size and hash are those of the bytes after padding, since
    // an entry that does not match its file is not reused.
    PortableImageDerivativeRecord entry;
    entry.profileId = "universal-v1";
    entry.optimizerVersion = 5;
    entry.generationVersion = 1;
    entry.derivativeRelativePath = relative;
    entry.optimizedMimeType = "image/webp";
    entry.optimizedBytes = 1048576;
    entry.optimizedWidth = 1800;
    entry.optimizedHeight = 1800;
    entry.optimizedHash = sha256_hex(bytes);
    entry.sourceHash = hash;
    entry.status = "ready";
    record.imageDerivatives = {entry};
    // Written after the file is in place, so the record describes something that exists.
    ASSERT_OK(write_portable_attachment(vault, record, std::nullopt, {}));

    const auto got = resolve_one(photo, "openrouter-api");
    EXPECT_EQ(got.source, "optimized_derivative");
    EXPECT_EQ(got.bytes, 1048576);
    EXPECT_EQ(got.width, 1800);
    EXPECT_TRUE(got.validForRequestedProvider);
    EXPECT_FALSE(got.fallbackReason);
    EXPECT_EQ(testing::stored_record(vault, hash), record);  // reused, not rewritten

    // One byte more on disk than recorded: the file no longer verifies and is made again.
    testing::write_file(webp, bytes + '\0');
    const auto remade = resolve_one(photo, "openrouter-api");
    EXPECT_EQ(remade.source, "optimized_derivative");
    EXPECT_LT(remade.bytes, 1048576);
    EXPECT_EQ(remade.width, 64);
}

}  // namespace
}  // namespace halvo
