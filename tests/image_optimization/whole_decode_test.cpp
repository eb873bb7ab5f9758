// What the WebP loader holds whole, read from files made by vips and cut or altered here: a
// header that ends early or reads oddly is refused, never taken for one that streams.
#include "image_optimization/whole_decode.h"

#include <gtest/gtest.h>

#include "image_fixtures.h"
#include "test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// "{what} {w}x{h} {bytes}", "streams", or the error.
std::string judged(std::string_view bytes) {
    auto result = whole_decode_of(bytes, AllowedImageFormat::Webp, DecodedShape{});
    if (!result.ok()) return result.error().to_string();
    if (!result.value()) return "streams";
    const WholeDecode& whole = *result.value();
    return whole.what + " " + std::to_string(whole.width) + "x" + std::to_string(whole.height) + " " +
           std::to_string(whole.bytes);
}

TEST(WholeDecode, WebPHeadersCutShortOrOddAreRefused) {
    testing::TempDir dir;
    const fs::path file = dir / "extended.webp";
    testing::run_tool("vips black '" + file.string() + "[lossless]' 1000 800 --bands 3");
    const std::string webp = testing::read_file(file);
    ASSERT_EQ(webp.substr(12, 4), "VP8X");
    ASSERT_EQ(webp.substr(30, 4), "VP8L");  // its header's 5 bytes end at 43

    const std::string cut = "WebP header ends before its image chunk";
    std::string unsigned_lossless = webp;
    unsigned_lossless[38] = '\0';
    std::string overrunning = webp;
    overrunning.replace(16, 4, "\xf0\xff\xff\xff");  // the VP8X chunk claims 4 GB
    std::string flagged_animated = webp;
    flagged_animated[20] = static_cast<char>(flagged_animated[20] | 0x02);
    std::string unflagged_frames = webp;
    unflagged_frames.replace(30, 4, "ANMF");

    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"whole file", webp, "lossless WebP 1000x800 3200000"},
        {"cut after its VP8L header", webp.substr(0, 43), "lossless WebP 1000x800 3200000"},
        {"cut inside its VP8L header", webp.substr(0, 42), cut},
        {"cut after its VP8X chunk", webp.substr(0, 30), cut},
        {"cut inside its VP8X chunk", webp.substr(0, 29), cut},
        {"cut after the RIFF header", webp.substr(0, 12), cut},
        {"cut inside the RIFF header", webp.substr(0, 7), cut},
        {"first chunk running past the end", overrunning, cut},
        {"VP8L chunk without its signature", unsigned_lossless, "WebP image chunk is not a VP8L bitstream"},
        {"animation flag on a still image", flagged_animated, "animated WebP canvas 1000x800 3200000"},
        {"frames without the animation flag", unflagged_frames, "animated WebP canvas 1000x800 3200000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judged(c.bytes), c.want);
    }
}

}  // namespace
}  // namespace halvo
