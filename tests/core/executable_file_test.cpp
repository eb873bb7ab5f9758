// The "may we start this program" check used by every program lookup: links followed, regular
// files only, execute permission required.
#include "core/executable_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

TEST(ExecutableFile, RegularFilesWithExecutePermissionOnly) {
    testing::TempDir dir;
    testing::write_file(dir / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "tool", fs::perms::owner_all);
    testing::write_file(dir / "notes.txt", "text\n");
    fs::permissions(dir / "notes.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(dir / "folder");
    fs::permissions(dir / "folder", fs::perms::owner_all);
    fs::create_symlink(dir / "tool", dir / "tool-link");
    fs::create_symlink(dir / "notes.txt", dir / "notes-link");
    fs::create_symlink(dir / "folder", dir / "folder-link");
    fs::create_symlink(dir / "gone", dir / "dangling");

    struct Case {
        fs::path path;
        bool want;
    };
    const Case cases[] = {
        {dir / "tool", true},
        {dir / "tool-link", true},     // a link counts as what it points at
        {dir / "notes.txt", false},    // no execute bit, even for root
        {dir / "notes-link", false},
        {dir / "folder", false},       // searchable, but not a program
        {dir / "folder-link", false},
        {dir / "dangling", false},
        {dir / "missing", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(is_executable_file(c.path), c.want);
    }
}

}  // namespace
}  // namespace halvo
