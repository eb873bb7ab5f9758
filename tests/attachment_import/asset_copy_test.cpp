#include "attachment_import/asset_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "core/utf8.h"
#include "support/local_date.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::local_date_today;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AssetCopy, HashIsTheFilesSha256AndOnlyRegularFilesAreRead) {
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    auto hash = hash_file_sha256(dir / "a.txt");
    ASSERT_OK(hash);
    EXPECT_EQ(hash.value(), sha256_hex("hello"));

    auto missing = hash_file_sha256(dir / "none.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "opening " + (dir / "none.txt").string());

    // A FIFO has no writer: reading it would wait for ever.
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
    auto fifo = hash_file_sha256(dir / "pipe.txt");
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().to_string(), "opening " + (dir / "pipe.txt").string() + ": not a regular file");
    auto copied = attachment_asset_path(dir / "pipe.txt", dir / "vault");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().message(), "opening " + (dir / "pipe.txt").string());
}

TEST(AssetCopy, TakenNamesMoveToTheNextAndNothingIsReplaced) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    write_file(dir / "in" / "Report.pdf", "one");
    const std::string date = local_date_today();
    // Someone else's file already holds the second name, and a dangling link the third.
    write_file(vault / "assets" / (date + "_report-1.pdf"), "theirs");
    fs::create_symlink(dir / "nowhere", vault / "assets" / (date + "_report-2.pdf"));

    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto copy = attachment_asset_path(dir / "in" / "Report.pdf", vault);
        ASSERT_OK(copy);
        names.push_back(copy->relative);
        EXPECT_EQ(copy->absolute, fs::canonical(vault) / copy->relative);
        EXPECT_EQ(read_file(copy->absolute), "one");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"assets/" + date + "_report.pdf", "assets/" + date + "_report-3.pdf",
                                               "assets/" + date + "_report-4.pdf"}));
    EXPECT_EQ(read_file(vault / "assets" / (date + "_report-1.pdf")), "theirs");
    EXPECT_TRUE(fs::is_symlink(vault / "assets" / (date + "_report-2.pdf")));

    // A name of symbols only keeps nothing after the date; without an extension "-1" is appended.
    write_file(dir / "in" / "@@@", "x");
    auto first = attachment_asset_path(dir / "in" / "@@@", vault);
    auto second = attachment_asset_path(dir / "in" / "@@@", vault);
    ASSERT_OK(first);
    ASSERT_OK(second);
    EXPECT_EQ(first->relative, "assets/" + date + "_");
    EXPECT_EQ(second->relative, "assets/" + date + "_-1");

    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(vault / "assets"))
        EXPECT_FALSE(entry.path().filename().native().starts_with(".import-")) << entry.path();
}

// Source names of 245 to 255 bytes: with the date in front their copies' names were too long for
// the file system and the import failed. The stem is cut at a character boundary instead.
TEST(AssetCopy, LongNamesAreCutToFitAndKeepTheirExtension) {
    auto repeat = [](std::string_view text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    struct Case {
        std::string name;
        std::string extension;
    };
    const Case cases[] = {
        {std::string(246, 'a') + ".pdf", ".pdf"},
        {repeat("\xC3\xA9", 125) + ".md", ".md"},            // é: a cut inside a letter would split it
        {"x" + repeat("\xE6\x97\xA5", 83) + ".txt", ".txt"},  // 日, three bytes each
        {"y" + repeat("\xF0\x9D\x90\x80", 61) + ".csv", ".csv"},  // 𝐀, four bytes each
        {std::string(255, 'n'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.name.size(), 245u);
        ASSERT_LE(c.name.size(), 255u);
        TempDir dir;
        write_file(dir / "in" / c.name, "bytes");
        std::set<std::string> names;
        for (int i = 0; i < 2; ++i) {  // the second takes the numbered name
            ASSERT_OK_AND_ASSIGN(AssetCopy copy, attachment_asset_path(dir / "in" / c.name, dir / "vault"));
            const std::string name = copy.absolute.filename().native();
            EXPECT_LE(name.size(), 255u) << name;
            EXPECT_GE(name.size(), 250u) << name;
            EXPECT_TRUE(is_valid_utf8(name)) << name;
            EXPECT_TRUE(name.starts_with(local_date_today() + "_")) << name;
            EXPECT_TRUE(name.ends_with((i == 0 ? "" : "-1") + c.extension)) << name;
            EXPECT_EQ(read_file(copy.absolute), "bytes");
            names.insert(name);
        }
        EXPECT_EQ(names.size(), 2u);
    }
}

TEST(AssetCopy, CopyHoldsExactlyTheHashedBytesAndVanishesUnplaced) {
    TempDir dir;
    write_file(dir / "a.bin.txt", std::string(200'000, 'z'));
    {
        auto pending = copy_to_assets(dir / "a.bin.txt", dir / "vault");
        ASSERT_OK(pending);
        EXPECT_EQ(pending->file_hash(), sha256_hex(std::string(200'000, 'z')));
        EXPECT_EQ(pending->size(), 200'000u);
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "vault" / "assets")) ++files;
        EXPECT_EQ(files, 1u);
    }
    EXPECT_TRUE(fs::is_empty(dir / "vault" / "assets"));
}

TEST(AssetCopy, AssetsFolderLinkedOutOfTheVaultIsRefused) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    fs::create_directories(dir / "vault");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "vault" / "assets");
    auto copy = attachment_asset_path(dir / "a.txt", dir / "vault");
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.error().message(), "creating assets dir");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    // A link that stays inside the vault is only another name for a vault folder.
    fs::remove(dir / "vault" / "assets");
    fs::create_directories(dir / "vault" / "store");
    fs::create_directory_symlink(dir / "vault" / "store", dir / "vault" / "assets");
    EXPECT_OK(attachment_asset_path(dir / "a.txt", dir / "vault"));
}

}  // namespace
}  // namespace halvo
