/*
 * Builds one folder with files, links, a folder and a named pipe, and asks is_regular_file_at
 * about the paths in it. The answer is a plain bool, so paths that are missing, broken or empty
 * have to give false instead of an error.
 */
#include "core/regular_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, LinksFollowedEverythingElseFalse) {
    testing::TempDir dir;
    testing::write_file(dir / "note.md", "# Note\n");
    testing::write_file(dir / "empty.md", "");
    testing::write_file(dir / "closed.md", "text\n");
    // Looking up a file's kind needs no read permission on the file itself, so the answer stays
    // true.
    fs::permissions(dir / "closed.md", fs::perms::none);
    fs::create_directory(dir / "folder.md");
    ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
    fs::create_symlink(dir / "note.md", dir / "note-link.md");
    fs::create_symlink(dir / "note-link.md", dir / "link-to-link.md");
    fs::create_symlink(dir / "folder.md", dir / "folder-link.md");
    // gone.md is not created, so the link exists but following it leads nowhere.
    fs::create_symlink(dir / "gone.md", dir / "dangling.md");

    struct Case {
        fs::path path;
        bool want;
    };
    const Case cases[] = {
        {dir / "note.md", true},
        {dir / "empty.md", true},
        {dir / "closed.md", true},  // only its kind is asked, not whether it can be read
        {dir / "note-link.md", true},
        {dir / "link-to-link.md", true},
        {dir / "folder.md", false},
        {dir / "folder-link.md", false},
        {dir / "pipe.md", false},  // neither a file nor a folder
        {dir / "dangling.md", false},
        {dir / "missing.md", false},
        {dir / "note.md" / "below", false},  // a file is no folder
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(is_regular_file_at(c.path), c.want);
    }
}

}  // namespace
}  // namespace halvo
