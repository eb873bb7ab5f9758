/*
 * Follows an asset URL from its raw path to the bytes served. The path is first decoded, then
 * mapped to a place inside the vault or refused with an empty string; serve_asset goes on to look
 * at the real file. Checking both levels matters because a path can look harmless as text and
 * still lead elsewhere through a symbolic link.
 */
#include "lib/asset_scheme.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(AssetScheme, DecodingAndMapping) {
    struct Case {
        const char* raw;
        const char* mapped;  // "" = refused
    };
    // Refusal is decided on the decoded text: "/%2E%2E%2Fnotes.md" becomes "../notes.md" and is
    // turned down, though the raw form has no dots. Backslashes count as separators. A path
    // outside the two known prefixes is placed under assets, so "/photo.png" becomes
    // "assets/photo.png", and a malformed escape such as %zz stays as written.
    const Case cases[] = {
        {"/assets/2026-01-15/photo.JPG", "assets/2026-01-15/photo.JPG"},
        {"/photo.png", "assets/photo.png"},
        {"///photo.png", "assets/photo.png"},
        {"/_halvo/attachments/derivatives/a/b.webp", "_halvo/attachments/derivatives/a/b.webp"},
        {"/_halvo/attachments/records/a.json", ""},
        {"/%2E%2E%2Fnotes.md", ""},
        {"/..%5Cnotes.md", ""},
        {"/assets/../notes.md", ""},
        {"/assets%5Csub%5Cphoto.png", "assets/sub/photo.png"},
        {"/%41.png", "assets/A.png"},
        {"/%zz.png", "assets/%zz.png"},
        {"/100%.png", "assets/100%.png"},
        {"/", ""},
        {"/./assets/x.png", "assets/./assets/x.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(map_asset_path(decode_asset_path(c.raw)), c.mapped);
    }
    // A lone FF byte is not valid UTF-8, so it turns into the replacement character U+FFFD, whose
    // bytes are EF BF BD.
    EXPECT_EQ(decode_asset_path("/%FF.png"), "\xEF\xBF\xBD.png");
}

TEST(AssetScheme, ServesTheTwoAreasAndNothingElse) {
    TempDir root;
    auto vault = root / "vault";
    write_file(vault / "assets" / "2026-01-15" / "photo.JPG", "jpeg bytes");
    write_file(vault / "assets" / "doc.markdown", "md");
    write_file(vault / "_halvo" / "attachments" / "derivatives" / "d.webp", "webp");
    write_file(vault / "_halvo" / "attachments" / "att_1.json", "{}");
    write_file(vault / "notes.md", "secret note");
    write_file(root / "outside.png", "outside");
    // Both links have names inside assets. One leads out of the vault, the other to a note that is
    // in the vault but not in a served area; their 404s below show that the resolved target
    // decides.
    std::filesystem::create_symlink(root / "outside.png", vault / "assets" / "link.png");
    std::filesystem::create_symlink(vault / "notes.md", vault / "assets" / "note-link.png");
    std::filesystem::create_directories(vault / "assets" / "folder");

    struct Case {
        const char* url;
        int status;
        const char* body;
        const char* type;
    };
    // An empty host counts like localhost, and a query is ignored. The type comes from the
    // extension regardless of case, with application/octet-stream for one that is not recognised.
    // Refused and absent files get the same answer, so a reply does not reveal that a file exists.
    const Case cases[] = {
        {"asset://localhost/assets/2026-01-15/photo.JPG", 200, "jpeg bytes", "image/jpeg"},
        {"asset://localhost/2026-01-15/photo.JPG?x=1", 200, "jpeg bytes", "image/jpeg"},
        {"asset:///assets/2026-01-15/photo.JPG", 200, "jpeg bytes", "image/jpeg"},
        {"asset://localhost/_halvo/attachments/derivatives/d.webp", 200, "webp", "image/webp"},
        {"asset://localhost/doc.markdown", 200, "md", "application/octet-stream"},
        {"asset://example.com/assets/2026-01-15/photo.JPG", 404, "not found", nullptr},
        {"asset://localhost/_halvo/attachments/att_1.json", 404, "not found", nullptr},
        {"asset://localhost/%2E%2E%2Fnotes.md", 404, "not found", nullptr},
        {"asset://localhost/%2F..%2F..%2Foutside.png", 404, "not found", nullptr},
        {"asset://localhost/assets/link.png", 404, "not found", nullptr},
        {"asset://localhost/assets/note-link.png", 404, "not found", nullptr},
        {"asset://localhost/folder", 404, "not found", nullptr},
        {"asset://localhost/missing.png", 404, "not found", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = serve_asset(vault, c.url);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // A null type marks a refusal, which must carry no headers at all.
        if (c.type) {
            // Only the type: no Access-Control-Allow-Origin, so no other origin reads the vault.
            ASSERT_EQ(response.headers.size(), 1u);
            EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type}));
        } else {
            EXPECT_TRUE(response.headers.empty());
        }
    }
}

TEST(AssetScheme, AnAssetsFolderLinkedOutOfTheVaultServesNothing) {
    TempDir root;
    auto vault = root / "vault";
    write_file(root / "elsewhere" / "photo.png", "png");
    std::filesystem::create_directories(vault);
    // Here the area itself is the link. The photo exists at its target, so the 404 comes from
    // comparing with the vault and not just with the resolved assets folder.
    std::filesystem::create_symlink(root / "elsewhere", vault / "assets");
    EXPECT_EQ(serve_asset(vault, "asset://localhost/photo.png").status, 404);
}

}  // namespace
}  // namespace halvo
