/*
 * Checks shorten_file_name, which puts an insert between a name's stem and its extension and cuts
 * the stem until the whole fits in 255 bytes. The extension and the insert stay whole, and the cut
 * may not split a UTF-8 character.
 */
#include "core/file_name_fit.h"

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace halvo {
namespace {

std::string repeat(std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(ShortenFileName, CutsTheStemAtACharacterBoundaryAndKeepsTheExtension) {
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char* what;
        std::string name;
        std::string insert;
        std::string want;
    };
    // The stem gets what the other parts leave: with "-12" and ".pdf" that is 255 - 3 - 4 = 248
    // bytes, and with a 16-byte extension 255 - 16 = 239.
    const Case cases[] = {
        {"fits", "report.pdf", "", "report.pdf"},
        {"fits with the insert before the extension", "archive.tar.gz", "-2", "archive.tar-2.gz"},
        {"a leading dot starts no extension", ".bashrc", "-1", ".bashrc-1"},
        {"exactly the limit", repeat("a", 251) + ".pdf", "", repeat("a", 251) + ".pdf"},
        {"one byte over", repeat("a", 252) + ".pdf", "", repeat("a", 251) + ".pdf"},
        {"over with an insert", repeat("a", 300) + ".pdf", "-12", repeat("a", 248) + "-12.pdf"},
        {"no extension", repeat("n", 300), "", repeat("n", 255)},
        // 1 + 3 * 84 = 253 bytes of stem; 251 is inside the 84th euro sign, which goes whole.
        {"cut inside a character", "x" + repeat(euro, 84) + ".pdf", "", "x" + repeat(euro, 83) + ".pdf"},
        // Past 16 bytes the tail after the dot is words, cut like the rest.
        {"a long tail is no extension", "minutes v2." + repeat("w", 300), "", "minutes v2." + repeat("w", 244)},
        {"a 16-byte extension is kept", repeat("s", 300) + "." + repeat("e", 15), "",
         repeat("s", 239) + "." + repeat("e", 15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = shorten_file_name(c.name, c.insert);
        EXPECT_EQ(got, c.want);
        // Checked apart from the expected text, so a wrong entry in the table cannot hide a name
        // that is too long or cut inside a character.
        EXPECT_LE(got.size(), k_max_file_name_bytes);
        EXPECT_TRUE(is_valid_utf8(got));
    }
}

}  // namespace
}  // namespace halvo
