// The guarded note read on real files of every kind a vault can hold.
#include "core/read_note_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/as_ordinary_user.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

TEST(ReadNoteFile, OnlyRegularFilesWithinTheCapAreRead) {
    testing::TempDir dir;
    testing::write_file(dir / "note.md", "# Note\n");
    testing::write_file(dir / "empty.md", "");
    testing::write_file(dir / "latin1.md", "caf\xE9\n");
    fs::create_symlink(dir / "note.md", dir / "link.md");
    fs::create_directory(dir / "folder.md");
    ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.md");
    // Sparse: one byte over the cap without writing 64 MiB.
    testing::write_file(dir / "huge.md", "");
    ASSERT_EQ(::truncate((dir / "huge.md").c_str(), off_t(k_max_note_bytes + 1)), 0);
    testing::write_file(dir / "at-cap.md", "");
    ASSERT_EQ(::truncate((dir / "at-cap.md").c_str(), off_t(k_max_note_bytes)), 0);

    struct Case {
        const char* name;
        std::string bytes;  // the answer of read_note_bytes, or its error text
        std::string text;   // the same for read_note_text
    };
    const auto p = [&](const char* name) { return (dir / name).string(); };
    const std::string not_utf8 = "reading " + p("latin1.md") + ": stream did not contain valid UTF-8";
    const Case cases[] = {
        {"note.md", "# Note\n", "# Note\n"},
        {"empty.md", "", ""},
        {"link.md", "# Note\n", "# Note\n"},
        {"latin1.md", "caf\xE9\n", not_utf8},
        {"folder.md", "reading " + p("folder.md") + ": Is a directory", "reading " + p("folder.md") + ": Is a directory"},
        {"missing.md", "reading " + p("missing.md") + ": No such file or directory",
         "reading " + p("missing.md") + ": No such file or directory"},
        // Opened without waiting for a writer: refused at once instead of blocking.
        {"pipe.md", p("pipe.md") + " is not a regular file", p("pipe.md") + " is not a regular file"},
        // A link to an endless device is refused before a byte is read.
        {"zero.md", p("zero.md") + " is not a regular file", p("zero.md") + " is not a regular file"},
        {"huge.md", p("huge.md") + " is larger than 64 MiB", p("huge.md") + " is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = read_note_bytes(dir / c.name);
        EXPECT_EQ(bytes.ok() ? bytes.value() : bytes.error().to_string(), c.bytes);
        auto text = read_note_text(dir / c.name);
        EXPECT_EQ(text.ok() ? text.value() : text.error().to_string(), c.text);
    }
    auto at_cap = read_note_bytes(dir / "at-cap.md");
    ASSERT_OK(at_cap);
    EXPECT_EQ(at_cap->size(), k_max_note_bytes);
}

TEST(ReadNoteFile, AnUnreadableFileIsNamed) {
    testing::TempDir dir;
    testing::write_file(dir / "closed.md", "x\n");
    fs::permissions(dir / "closed.md", fs::perms::none);
    std::string answer;
    {
        testing::OrdinaryUser user(dir.path());
        auto read = read_note_text(dir / "closed.md");
        answer = read.ok() ? "read" : read.error().to_string();
    }
    EXPECT_EQ(answer, "reading " + (dir / "closed.md").string() + ": Permission denied");
}

}  // namespace
}  // namespace halvo
