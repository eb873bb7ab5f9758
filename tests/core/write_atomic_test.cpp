#include "core/write_atomic.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(WriteAtomic, TemporaryNames) {
    struct Case { const char* target; const char* want; };
    const Case cases[] = {
        {"notes/idea.md", "notes/idea.tmp"},
        {".halvo.json", ".halvo.tmp"},
        {"README", "README.tmp"},
        {".hidden", ".hidden.tmp"},
        {"a/archive.tar.gz", "a/archive.tar.tmp"},
        {"dir.d/file", "dir.d/file.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(atomic_temp_path(c.target), fs::path(c.want));
    }
}

TEST(WriteAtomic, WritesNewAndReplacesExistingLeavingNoTemporary) {
    TempDir dir;
    auto target = dir / "a.md";
    ASSERT_OK(write_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_OK(write_atomic(target, "second, longer text"));
    EXPECT_EQ(read_file(target), "second, longer text");
    EXPECT_FALSE(fs::exists(dir / "a.tmp"));
    ASSERT_OK(write_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
}

TEST(WriteAtomic, AppliesPermissionBits) {
    TempDir dir;
    auto target = dir / ".halvo.json";
    // A stale temporary file with wide bits must not pass them on.
    write_file(dir / ".halvo.tmp", "stale");
    ::chmod((dir / ".halvo.tmp").c_str(), 0666);
    ASSERT_OK(write_atomic(target, "{}", 0600));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    mode_t old = ::umask(022);
    ASSERT_OK(write_atomic(dir / "b.md", "x"));
    ::umask(old);
    ASSERT_EQ(::stat((dir / "b.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteAtomic, NeverOverwritesAFileWithTheTemporaryName) {
    TempDir dir;
    write_file(dir / "idea.tmp", "the user's own file");
    ASSERT_OK(write_atomic(dir / "idea.md", "note"));
    EXPECT_EQ(read_file(dir / "idea.tmp"), "the user's own file");
    EXPECT_EQ(read_file(dir / "idea.md"), "note");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

TEST(WriteAtomic, WritersSharingATemporaryNameDoNotMix) {
    TempDir dir;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            std::string bytes(200000, char('a' + i));
            for (int round = 0; round < 20; ++round) ASSERT_OK(write_atomic(dir / (i % 2 ? "x.md" : "x.json"), bytes));
        });
    for (auto& w : writers) w.join();
    for (const char* name : {"x.md", "x.json"}) {
        std::string text = read_file(dir / name);
        ASSERT_EQ(text.size(), 200000u);
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << name << " mixes two writers' bytes";
    }
}

TEST(WriteAtomic, MissingFolderFailsWritingTmp) {
    TempDir dir;
    auto target = dir / "missing" / "a.md";
    auto r = write_atomic(target, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "writing tmp " + (dir / "missing" / "a.tmp").string());
    EXPECT_EQ(r.error().chain().size(), 2u);  // the file-system error is the cause
}

TEST(WriteAtomic, FailedRenameKeepsTemporaryFile) {
    TempDir dir;
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directories(dir / "note.md");
    write_file(dir / "note.md" / "inside", "keep");
    auto r = write_atomic(dir / "note.md", "new bytes");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "renaming " + (dir / "note.tmp").string() + " -> " + (dir / "note.md").string());
    EXPECT_EQ(read_file(dir / "note.tmp"), "new bytes");
    EXPECT_EQ(read_file(dir / "note.md" / "inside"), "keep");
}

}  // namespace
}  // namespace halvo
