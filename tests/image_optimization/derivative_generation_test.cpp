// The derivative pipeline on images made here by vips and ImageMagick.
#include "image_optimization/derivative_generation.h"

#include <functional>

#include <gtest/gtest.h>

#include "attachments/pdf_fixtures.h"
#include "core/sha256.h"
#include "image_fixtures.h"
#include "image_optimization/image_optimizer.h"
#include "image_optimization/vips_image.h"
#include "test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Stands in for the record of a stored attachment with just two fields filled in. The hash comes
// from the file's present content, so the file has to exist and be complete before this is called;
// the pipeline names the derivative's folder after that hash. The MIME type is passed on as a
// claim and may disagree with the content, which several tests rely on.
PortableAttachmentRecord record_for(const fs::path& file, std::string mime) {
    PortableAttachmentRecord record;
    record.fileHash = sha256_hex(testing::read_file(file));
    record.mimeType = std::move(mime);
    return record;
}

TEST(DerivativeGeneration, MakesProviderSafeFiles) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    struct Case {
        std::string name;
        std::string make;  // shell command writing {out}
        std::string file;
        std::string mime;
        // The first pair is the expected size of the derivative, the second the size expected to
        // be reported for the source.
        int64_t width, height, original_width, original_height;
    };
    // The longer side comes down to 1800 and the other follows: 3000 * 1800 / 4000 = 1350. A
    // 500x400 source is not enlarged. In the orientation case the source is reported as stored,
    // 400x300, while the derivative comes out turned, 300x400. Two commands write under a second
    // name first, because the tools choose the output format from the extension.
    const Case cases[] = {
        {"photo is shrunk to 1800", "convert -size 4000x3000 gradient:red-blue {out}", "big.jpg", "image/jpeg", 1800,
         1350, 4000, 3000},
        {"small PNG keeps its size", "convert -size 500x400 gradient:white-green {out}", "small.png", "image/png", 500,
         400, 500, 400},
        {"HEIC through the padded buffer",
         "convert -size 640x480 gradient:white-blue {out}.png && vips heifsave {out}.png {out}", "photo.heic",
         "image/heic", 640, 480, 640, 480},
        {"EXIF orientation 6 swaps the sides", "", "turned.jpg", "image/jpeg", 300, 400, 400, 300},
        {"JPEG named .png is decoded as the JPEG it is",
         "convert -size 640x480 gradient:white-red {out}.jpg && mv {out}.jpg {out}", "photo.png", "image/png", 640, 480,
         640, 480},
        {"PNG of 4000 x 3000 zeros, shrunk while it is read", "vips black {out} 4000 3000 --bands 3", "zeros.png",
         "image/png", 1800, 1350, 4000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.file;
        // An empty command marks the orientation case, whose file comes from a fixture instead of
        // a shell tool.
        if (c.make.empty()) {
            testing::write_oriented_jpeg(file, 400, 300, 6);
        } else {
            std::string command = c.make;
            // Replaces the placeholder wherever it occurs, since a command may name the output
            // several times; 5 is the length of "{out}". The search restarts from the beginning
            // after a replacement, so it ends only as long as the file's path does not itself
            // contain "{out}".
            for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, file.string());
            testing::run_tool(command);
        }
        // Taken after the file is written, as the hash must be that of the finished content.
        const auto record = record_for(file, c.mime);
        ASSERT_OK_AND_ASSIGN(auto made, generate_image_derivative(vault, record, file));
        // The folder carries the hash of the source, whereas `made.hash` further down is the hash
        // of the derivative. Swapping the two would break the lookup of a derivative by its
        // attachment.
        EXPECT_EQ(made.relative_path, "_halvo/attachments/derivatives/" + record.fileHash + "/universal-v1.webp");
        EXPECT_EQ(made.mime_type, "image/webp");
        EXPECT_EQ(made.width, c.width);
        EXPECT_EQ(made.height, c.height);
        EXPECT_EQ(made.original_width, c.original_width);
        EXPECT_EQ(made.original_height, c.original_height);
        EXPECT_EQ(made.original_bytes, static_cast<int64_t>(fs::file_size(file)));
        const fs::path written = vault / made.relative_path;
        EXPECT_EQ(made.bytes, fs::file_size(written));
        // The default size limit of 1 MiB, 1024 * 1024 bytes.
        EXPECT_LE(made.bytes, 1048576u);
        EXPECT_EQ(made.hash, sha256_hex(testing::read_file(written)));
        // Reads the sides back from the written file, so that the reported numbers are checked
        // against the image itself.
        ASSERT_OK_AND_ASSIGN(auto sides, read_image_dimensions(written));
        EXPECT_EQ(sides, std::make_pair(c.width, c.height));
        // The WebP is written under this temporary name first; a success must not leave it behind.
        EXPECT_FALSE(fs::exists(written.string() + ".tmp.webp"));
    }
}

TEST(DerivativeGeneration, RefusesWhatItCannotOrMustNotDecode) {
    TempDir dir;
    // Whatever its name says, content that is not one of the raster formats is never handed to a
    // decoder: libvips would render a PDF or an SVG here, in this process.
    struct Case {
        std::string name;
        std::string make;  // shell command writing {out}, or empty for `bytes`
        std::string bytes;
    };
    const Case cases[] = {
        {"text", "", "this is not an image at all"},
        {"PDF", "", testing::pdf_with_text("a page\nof a document")},
        {"SVG", "",
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\">"
         "<rect width=\"300\" height=\"200\" fill=\"red\"/></svg>"},
        {"TIFF", "vips black {out}.tif 64 48 && mv {out}.tif {out}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name ends in .png and the record below says image/png whatever the content is, so a
        // check that relied on either would let these files through.
        const fs::path file = dir / (c.name + ".png");
        if (c.make.empty()) {
            testing::write_file(file, c.bytes);
        } else {
            std::string command = c.make;
            for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, file.string());
            testing::run_tool(command);
        }
        auto failed = generate_image_derivative(dir / "vault", record_for(file, "image/png"), file);
        ASSERT_FALSE(failed.ok());
        // The same text is expected for all four contents, TIFF included although it is a real
        // raster image: acceptance depends on the listed formats, not on what libvips could open.
        EXPECT_EQ(failed.error().to_string(),
                  "reading original image header from memory: loading image from memory buffer: content is not a "
                  "JPEG, PNG, GIF, WebP or HEIC/HEIF image");
        // The refusal comes before any output folder is made. The vault path is shared by the
        // cases, so a folder left by one would also fail those after it.
        EXPECT_FALSE(fs::exists(dir / "vault"));
        auto sides = read_image_dimensions(file);
        // The streamed sides are evaluated only when the assertion fails, that is, when the result
        // does hold a value.
        ASSERT_FALSE(sides.ok()) << sides->first << "x" << sides->second;
        // Reading dimensions is a separate entry point with its own error text, so it is checked
        // for the same contents as the pipeline.
        EXPECT_EQ(sides.error().to_string(),
                  "reading image dimensions: vips error: InitializationError - Could not find operation");
    }
    const fs::path text = dir / "text.png";
    testing::write_file(text, "this is not an image at all");

    // A small file declaring 30000 x 30000 pixels is refused from its header alone.
    const fs::path bomb = dir / "bomb.png";
    // 30000 * 30000 is 900000000 pixels, against a limit of 250000000. The file has no pixel data
    // to decode, so an answer that names the size can come only from the header.
    testing::write_png_header_only(bomb, 30000, 30000);
    auto failed = generate_image_derivative(dir / "vault", record_for(bomb, "image/png"), bomb);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "image of 30000x30000 pixels is over the limit of 250000000 pixels");
    EXPECT_FALSE(fs::exists(dir / "vault" / "_halvo"));

    const fs::path missing = dir / "gone.jpg";
    // The record is built from the text file because record_for reads its file and could not hash
    // one that is missing.
    failed = generate_image_derivative(dir / "vault", record_for(text, "image/jpeg"), missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "reading original image bytes from " + missing.string());

    // A file over the original-size cap is not read.
    DerivativeLimits small_cap;
    // The text is 27 bytes long, over this cap of 8. Getting the size error instead of the
    // "content is not a JPEG..." error shows that the cap is applied before the content is looked
    // at.
    small_cap.max_original_bytes = 8;
    failed = generate_image_derivative(dir / "vault", record_for(text, "image/png"), text, small_cap);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "reading original image bytes from " + text.string() + ": larger than 8 bytes");
}

// A real JPEG made to declare another size: its frame header is rewritten, its scans stay.
void set_jpeg_frame_size(const fs::path& path, uint16_t width, uint16_t height) {
    std::string jpeg = testing::read_file(path);
    // Skips the two-byte start-of-image marker, after which the header segments follow one
    // another.
    size_t at = 2;
    // The frame header's fields reach up to `at + 8`, so this bound keeps the writes below inside
    // the string.
    while (at + 9 < jpeg.size()) {
        const auto marker = static_cast<uint8_t>(jpeg[at + 1]);
        // 0xC0 starts a baseline frame and 0xC2 a progressive one; the segments before it are
        // stepped over.
        if (marker == 0xC0 || marker == 0xC2) {
            // After the marker come two length bytes and one precision byte, then the height
            // before the width, both big-endian. For 15000, which is 0x3A98, the bytes written are
            // 0x3A and 0x98.
            jpeg[at + 5] = static_cast<char>(height >> 8);
            jpeg[at + 6] = static_cast<char>(height & 0xff);
            jpeg[at + 7] = static_cast<char>(width >> 8);
            jpeg[at + 8] = static_cast<char>(width & 0xff);
            testing::write_file(path, jpeg);
            return;
        }
        // A segment's length counts its own two bytes but not the two of the marker, hence the
        // extra 2: a length of 16 moves on by 18. The casts stop bytes above 0x7F from being
        // sign-extended.
        at += 2 + ((static_cast<uint8_t>(jpeg[at + 2]) << 8) | static_cast<uint8_t>(jpeg[at + 3]));
    }
    // FAIL returns from this function alone, so the calling test carries on with the file
    // unchanged.
    FAIL() << "no frame header in " << path;
}

// A real lossless WebP made to declare another size: its VP8L header is rewritten, its data stays.
void set_webp_lossless_size(const fs::path& path, uint32_t width, uint32_t height) {
    std::string webp = testing::read_file(path);
    const size_t at = webp.find("VP8L");
    ASSERT_NE(at, std::string::npos) << "no VP8L chunk in " << path;
    uint32_t bits = 0;
    // The chunk's name and size take 8 bytes and its signature one more, so the packed sizes start
    // at `at + 9`, in little-endian order.
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(static_cast<uint8_t>(webp[at + 9 + i])) << (8 * i);
    // The low 28 bits hold width - 1 and height - 1 in 14 bits each; the mask keeps the top four
    // bits, which are the alpha flag and the version. For 16000x15600 the stored values are 15999
    // and 15599. Both sides must lie within 1 to 16384, or a value would wrap or spill into its
    // neighbour's bits.
    bits = (bits & ~0x0fffffffu) | (width - 1) | ((height - 1) << 14);
    for (int i = 0; i < 4; ++i) webp[at + 9 + i] = static_cast<char>(bits >> (8 * i));
    testing::write_file(path, webp);
}

// Checks that a tool wrote the WebP chunks a case is about ("VP8X VP8L EXIF"), so that a tool
// writing another layout cannot make the case pass for another reason.
std::function<void(const fs::path&)> expect_webp_chunks(std::string want) {
    // Captures the expected list by value, because the returned function runs long after the
    // argument is gone.
    return [want](const fs::path& path) {
        const std::string webp = testing::read_file(path);
        std::string chunks;
        // Starts behind the 12-byte RIFF header and goes on while a whole chunk header of 8 bytes
        // is left. Only top-level chunks are listed: the image data inside an ANMF frame does not
        // show up.
        for (size_t at = 12; at + 8 <= webp.size();) {
            uint32_t size = 0;
            for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<uint8_t>(webp[at + 4 + i])) << (8 * i);
            std::string fourcc = webp.substr(at, 4);
            // Chunk names are padded to four characters, so "VP8 " becomes the "VP8" the cases
            // write.
            if (fourcc.back() == ' ') fourcc.pop_back();
            chunks += (chunks.empty() ? "" : " ") + fourcc;
            // A payload of odd length is followed by one padding byte that its size leaves out: a
            // size of 5 moves on by 8 + 5 + 1 = 14.
            at += 8 + size + (size & 1);
        }
        EXPECT_EQ(chunks, want) << path;
    };
}

TEST(DerivativeGeneration, ImagesTheLoaderHoldsWholeAreJudgedBeforeDecoding) {
    TempDir dir;
    // Each over-limit file is a few bytes that would make the loader hold gigabytes at once, where
    // neither the shrink nor the time budget reaches; those under it still get their derivative.
    struct Case {
        std::string name;
        std::string file;
        std::string make;  // shell command writing {out}, or empty for `build`
        // Runs after `make` when both are given, and then either rewrites the tool's file or
        // checks its layout. A null function is skipped.
        std::function<void(const fs::path&)> build;
        std::string error;  // empty: a derivative is made
        uint64_t gif_scan_blocks = k_gif_scan_block_limit;
        uint64_t whole_decode_bytes = k_whole_decode_byte_limit;
    };
    // The default limit, 384 * 1024 * 1024 bytes.
    const std::string over = ", over the whole-image decode limit of 402653184 bytes";
    // WebP files of 1000 x 800 (3.2 MB at 4 bytes a pixel) are judged against a limit of 1 MiB:
    // small files, decoded for real, on either side of it.
    const uint64_t mib = 1024 * 1024;
    const std::string over_mib = ", over the whole-image decode limit of 1048576 bytes";
    const std::string lossless_1000x800 = "convert -size 1000x800 gradient:red-blue -define webp:lossless=true {out}";
    // Draws a 1000x1600 image of pixel coordinates and keeps the vertical one; the page height of
    // 800 then cuts it into two frames of 1000x800 that differ.
    const std::string animated_1000x800 =
        "vips xyz {out}.v 1000 1600 && vips extract_band {out}.v '{out}[Q=50,page-height=800]' 1";
    const std::vector<testing::GifFrame> twenty_frames(20, testing::GifFrame{});
    // The byte counts follow from the format. 15811 * 15811 stays just under the pixel cap, yet 8
    // bytes a pixel make 1999901768. A GIF canvas takes 4 bytes a pixel, doubled when a
    // restore-previous copy is kept. A progressive JPEG takes 6, two for each of its three
    // components. A GIF frame at 14000,12000 of 1000x3000 stretches a 10x10 screen to 15000x15000.
    // The lossy WebP files pass under the 1 MiB limit that stops lossless ones of the same size,
    // as they are not counted as decoded whole.
    const Case cases[] = {
        {"interlaced 16-bit RGBA PNG under the pixel cap", "big.png", "",
         [](const fs::path& out) {
             testing::write_png_header_only(out, 15811, 15811, testing::PngInterlace::Adam7, 16, 6);
         },
         "15811x15811 interlaced PNG needs 1999901768 bytes decoded whole" + over},
        {"GIF of one 15000 x 15000 frame", "frame.gif", "",
         [](const fs::path& out) { testing::write_gif_by_hand(out, 15000, 15000, {{0, 0, 15000, 15000, 0}}); },
         "15000x15000 GIF canvas needs 900000000 bytes decoded whole" + over},
        {"small GIF frames far apart on a huge screen, restoring the previous", "apart.gif",
         "convert -dispose Previous -size 2x2 xc:red -repage 15000x15000+14998+14998 "
         "'(' -size 2x2 xc:blue -repage 15000x15000+0+0 ')' {out}",
         nullptr, "15000x15000 GIF canvas with its restore-previous copy needs 1800000000 bytes decoded whole" + over},
        {"first frame far past a small screen", "grown.gif", "",
         [](const fs::path& out) { testing::write_gif_by_hand(out, 10, 10, {{14000, 12000, 1000, 3000, 0}}); },
         "15000x15000 GIF canvas needs 900000000 bytes decoded whole" + over},
        {"progressive 4:4:4 JPEG of 15000 x 15000", "big.jpg", "vips black '{out}[interlace,subsample-mode=off]' 64 48 --bands 3",
         [](const fs::path& out) { set_jpeg_frame_size(out, 15000, 15000); },
         "15000x15000 progressive JPEG needs 1350000000 bytes decoded whole" + over},
        {"GIF with more blocks than the scan may walk", "blocks.gif", "",
         [&](const fs::path& out) { testing::write_gif_by_hand(out, 20, 20, twenty_frames); },
         "judging the image's decoded size: GIF frames were not all found within the GIF scan limit of 40 blocks",
         40},
        {"interlaced 16-bit RGBA PNG of 1200 x 900", "small.png",
         "convert -size 1200x900 gradient:red-blue -alpha set -depth 16 -interlace PNG {out}", nullptr, ""},
        {"progressive JPEG of 2000 x 1500", "small.jpg", "convert -size 2000x1500 gradient:red-blue -interlace Plane {out}", nullptr,
         ""},
        {"animated GIF restoring the previous frame", "restoring.gif",
         "convert -dispose Previous -size 300x200 xc:red '(' -size 100x100 xc:blue -repage +150+50 ')' -loop 0 {out}",
         nullptr, ""},
        {"GIF of twenty frames within the scan limit", "twenty.gif", "",
         [&](const fs::path& out) { testing::write_gif_by_hand(out, 20, 20, twenty_frames); }, ""},
        {"lossless WebP declaring 16000 x 15600", "declared.webp", lossless_1000x800,
         [](const fs::path& out) { set_webp_lossless_size(out, 16000, 15600); },
         "16000x15600 lossless WebP needs 998400000 bytes decoded whole" + over},
        {"lossless WebP", "lossless.webp", lossless_1000x800, expect_webp_chunks("VP8L"),
         "1000x800 lossless WebP needs 3200000 bytes decoded whole" + over_mib, k_gif_scan_block_limit, mib},
        {"lossless WebP in an extended file", "extended.webp", "vips black '{out}[lossless]' 1000 800 --bands 3",
         expect_webp_chunks("VP8X VP8L EXIF"), "1000x800 lossless WebP needs 3200000 bytes decoded whole" + over_mib,
         k_gif_scan_block_limit, mib},
        {"animated WebP", "animated.webp", animated_1000x800, expect_webp_chunks("VP8X ANIM ANMF ANMF EXIF"),
         "1000x800 animated WebP canvas needs 3200000 bytes decoded whole" + over_mib, k_gif_scan_block_limit, mib},
        {"animated WebP under the limit", "animated-small.webp", animated_1000x800, nullptr, ""},
        {"lossy WebP in an extended file", "lossy.webp", "vips black '{out}[Q=50]' 1000 800 --bands 3",
         expect_webp_chunks("VP8X VP8 EXIF"), "", k_gif_scan_block_limit, mib},
        {"lossy WebP with alpha", "alpha.webp",
         "convert -size 1000x800 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel -quality 50 {out}",
         expect_webp_chunks("VP8X ALPH VP8"), "", k_gif_scan_block_limit, mib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.file;
        if (!c.make.empty()) {
            std::string command = c.make;
            for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, file.string());
            testing::run_tool(command);
        }
        // Has to come after the command, whose output the size setters and the chunk check read.
        if (c.build) c.build(file);
        DerivativeLimits limits;
        limits.max_gif_scan_blocks = c.gif_scan_blocks;
        limits.max_whole_decode_bytes = c.whole_decode_bytes;
        // All files are declared as image/png, so the judgement has to follow the content.
        auto result = generate_image_derivative(dir / "vault", record_for(file, "image/png"), file, limits);
        // Comparing with the empty string makes an unexpected success print the error that was
        // due, and an unexpected failure print the error that came.
        if (result.ok())
            EXPECT_EQ("", c.error) << "a derivative was made";
        else
            EXPECT_EQ(result.error().to_string(), c.error);
    }
}

TEST(DerivativeGeneration, NoiseThatNeverFitsNamesTheFourNewestAttempts) {
    TempDir dir;
    const fs::path noise = dir / "noise.png";
    // Random pixels hardly compress, so shrinking the image is the main way left to save bytes,
    // and not enough to reach 2000.
    testing::run_tool("convert -size 320x320 xc: +noise Random " + noise.string());
    DerivativeLimits limits;
    limits.max_bytes = 2000;
    auto failed = generate_image_derivative(dir / "vault", record_for(noise, "image/png"), noise, limits);
    ASSERT_FALSE(failed.ok());
    // The list runs from newest to oldest. Read backwards it gives the order of work: WebP and
    // then JPEG at 352, and the same pair again at 299. A change to the size steps or to the order
    // of formats changes this text.
    EXPECT_EQ(failed.error().to_string(),
              "unable to generate provider-safe derivative under 2000 bytes; last_errors="
              "image/jpeg derivative remained over 2000 bytes at max_dimension=299 | "
              "image/webp derivative remained over 2000 bytes at max_dimension=299 | "
              "image/jpeg derivative remained over 2000 bytes at max_dimension=352 | "
              "image/webp derivative remained over 2000 bytes at max_dimension=352");
}

TEST(DerivativeGeneration, WorkPastTheTimeBudgetIsAbandoned) {
    TempDir dir;
    const fs::path zeros = dir / "zeros.png";
    testing::run_tool("vips black " + zeros.string() + " 4000 3000 --bands 3");
    const fs::path noise = dir / "noise.png";
    testing::run_tool("convert -size 320x320 xc: +noise Random " + noise.string());
    struct Case {
        std::string name;
        fs::path file;
        std::chrono::milliseconds budget;
        uint64_t max_bytes;
        std::string error;
    };
    // The zeros compress to a small file but decode to 4000 * 3000 * 3 = 36000000 bytes, which
    // takes longer than one millisecond. In the second case the budget has to run out before the
    // size steps do, or the error would be the list of attempts from the test above.
    const Case cases[] = {
        {"while decoding", zeros, std::chrono::milliseconds(1), k_derivative_byte_limit,
         "image derivative took longer than the 1-millisecond limit"},
        // Noise never fits so few bytes: pass follows pass until the time is up.
        {"between encodings", noise, std::chrono::milliseconds(200), 2000,
         "image derivative took longer than the 200-millisecond limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DerivativeLimits limits;
        limits.time_budget = c.budget;
        limits.max_bytes = c.max_bytes;
        auto failed = generate_image_derivative(dir / "vault", record_for(c.file, "image/png"), c.file, limits);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().to_string(), c.error);
    }
}

TEST(VipsDeadlineWatch, StopsAComputationOnceItsDeadlinePassed) {
    // This test calls the vips wrappers directly, without the pipeline, so it starts the library
    // itself.
    init_image_optimizer();
    ASSERT_OK_AND_ASSIGN(auto black, vips_black_image(4000, 4000, 1));
    // Already over when the watch is attached, so the outcome does not depend on how fast the
    // machine is.
    const VipsDeadline passed(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    {
        // The block limits the watch's life: it ends at the closing brace, while `black` lives on
        // for the second computation.
        VipsDeadlineWatch watch(*black, passed);
        auto killed = vips_materialize(*black);
        ASSERT_FALSE(killed.ok());
        // Looks for libvips' own wording for a killed image, which tells a stop by the watch from
        // any other failure.
        EXPECT_NE(killed.error().to_string().find("killed for image"), std::string::npos) << killed.error().to_string();
    }
    // Once the watch is gone the same image computes.
    ASSERT_OK_AND_ASSIGN(auto computed, vips_materialize(*black));
    EXPECT_EQ(vips_image_width(*computed), 4000);
    const VipsDeadline later(std::chrono::steady_clock::now() + std::chrono::hours(1));
    // A watch whose deadline is far off must not disturb the computation. Being declared after
    // `black`, it is destroyed before the image it refers to.
    VipsDeadlineWatch watch(*black, later);
    EXPECT_OK(vips_materialize(*black));
}

TEST(DerivativeGeneration, JpegAfterAFailedWebpLeavesTheOldWebp) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    const fs::path file = dir / "a.png";
    testing::run_tool("convert -size 600x300 gradient:red-yellow " + file.string());
    const auto record = record_for(file, "image/png");
    // The first run leaves a good WebP that the second could damage.
    ASSERT_OK_AND_ASSIGN(auto first, generate_image_derivative(vault, record, file));
    const fs::path webp = vault / first.relative_path;
    const std::string old_webp = testing::read_file(webp);
    // A folder where the WebP's temporary file goes makes that attempt fail.
    testing::write_file(webp.string() + ".tmp.webp/occupied", "x");
    // The same record leads to the same folder, so this run meets the blocked temporary name and
    // falls back to JPEG.
    ASSERT_OK_AND_ASSIGN(auto second, generate_image_derivative(vault, record, file));
    EXPECT_EQ(second.relative_path, "_halvo/attachments/derivatives/" + record.fileHash + "/universal-v1.jpg");
    EXPECT_EQ(second.mime_type, "image/jpeg");
    // The failed attempt must not have removed or shortened the earlier file; the two formats
    // differ in extension and can lie side by side.
    EXPECT_EQ(testing::read_file(webp), old_webp);
    EXPECT_EQ(second.hash, sha256_hex(testing::read_file(vault / second.relative_path)));
}

TEST(DerivativeGeneration, DerivativeFolderReachedThroughALinkIsRefused) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    const fs::path outside = dir / "outside";
    fs::create_directories(vault / "_halvo/attachments");
    fs::create_directories(outside);
    // The folders above are real and the link is the last existing part of the path. Its target
    // exists, so a write that followed the link would succeed and show up in `outside`.
    fs::create_directory_symlink(outside, vault / "_halvo/attachments/derivatives");
    const fs::path file = dir / "a.png";
    testing::run_tool("convert -size 50x40 xc:red " + file.string());
    auto failed = generate_image_derivative(vault, record_for(file, "image/png"), file);
    ASSERT_FALSE(failed.ok());
    // Only the start is compared, because the details of the failed attempts follow it.
    EXPECT_TRUE(failed.error().to_string().starts_with("unable to generate provider-safe derivative"));
    // Not even the folder named after the hash may be created behind the link.
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(DerivativeGeneration, FileHashAndHeaderSize) {
    TempDir dir;
    const fs::path file = dir / "a.png";
    // A width of 70000 does not fit in 16 bits; cut down to them it would read as 4464.
    testing::run_tool("vips black " + file.string() + " 70000 1");
    ASSERT_OK_AND_ASSIGN(auto hash, sha256_file_hex(file));
    EXPECT_EQ(hash, sha256_hex(testing::read_file(file)));
    ASSERT_OK_AND_ASSIGN(auto sides, read_image_dimensions(file));
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(sides, (std::pair<int64_t, int64_t>(70000, 1)));

    fs::create_symlink(file, dir / "link.png");
    // The link's target was hashed successfully just above, so the refusal is due to the link
    // itself.
    EXPECT_FALSE(sha256_file_hex(dir / "link.png").ok());
    auto missing = sha256_file_hex(dir / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "opening " + (dir / "none").string());
    auto not_image = read_image_dimensions(dir / "none");
    ASSERT_FALSE(not_image.ok());
    // A missing file gives the same text as content that is no image, so callers cannot tell the
    // two apart by this message.
    EXPECT_EQ(not_image.error().to_string(),
              "reading image dimensions: vips error: InitializationError - Could not find operation");
}

}  // namespace
}  // namespace halvo
