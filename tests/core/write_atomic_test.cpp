/*
 * Checks that a file is replaced as a whole through a temporary file beside it and a rename. The
 * tests that touch the disk work in a TempDir of their own and read the folder back afterwards, so
 * a forgotten temporary file shows up as well as wrong content. They cover how the temporary name
 * is formed, permission bits, concurrent writers, names of the greatest length and writes that
 * fail.
 */
#include "core/write_atomic.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::blank_temp_names;
using testing::FileSizeLimit;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A set makes comparisons independent of the order of directory_iterator, which is unspecified.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().native());
    return names;
}

// Every file below `dir` by its relative path, with its bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    // Folders get no entry of their own; a file inside one shows up under a key such as
    // "note.md/inside".
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files[entry.path().lexically_relative(dir).native()] = read_file(entry.path());
    return files;
}


TEST(WriteAtomic, TemporaryNames) {
    struct Case { std::string target; std::string tag; std::string want; };
    // The last extension gives way to the tag and ".tmp", and a leading dot alone starts no
    // extension. File names end at 255 bytes: ".tmp" leaves 251 for the stem, and a nine-byte tag
    // leaves 242.
    const Case cases[] = {
        {"notes/idea.md", "", "notes/idea.tmp"},
        {".halvo.json", "", ".halvo.tmp"},
        {"README", "", "README.tmp"},
        {".hidden", "", ".hidden.tmp"},
        {"a/archive.tar.gz", "", "a/archive.tar.tmp"},
        {"dir.d/file", "", "dir.d/file.tmp"},
        {"notes/idea.md", ".1f3a9c0b", "notes/idea.1f3a9c0b.tmp"},
        {".halvo.json", ".1f3a9c0b", ".halvo.1f3a9c0b.tmp"},
        // A target whose name fills a file name: the stem gives way.
        {"n/" + std::string(252, 'a') + ".md", "", "n/" + std::string(251, 'a') + ".tmp"},
        {"n/" + std::string(255, 'R'), ".1f3a9c0b", "n/" + std::string(242, 'R') + ".1f3a9c0b.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(atomic_temp_path(c.target, c.tag), fs::path(c.want));
    }
}

TEST(WriteAtomic, WritesNewAndReplacesExistingLeavingNoTemporary) {
    TempDir dir;
    auto target = dir / "a.md";
    ASSERT_OK(write_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_OK(write_atomic(target, "second, longer text"));
    EXPECT_EQ(read_file(target), "second, longer text");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.md"});
    // Empty text is a real write: it must replace the 19 bytes already there, not be skipped.
    ASSERT_OK(write_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
}

TEST(WriteAtomic, AppliesPermissionBits) {
    TempDir dir;
    auto target = dir / ".halvo.json";
    // A stale temporary file with wide bits must not pass them on.
    write_file(dir / ".halvo.tmp", "stale");
    ::chmod((dir / ".halvo.tmp").c_str(), 0666);
    // The mode given has to hold for the finished file, although a file with mode 0666 already
    // sits under the plain temporary name.
    ASSERT_OK(write_atomic(target, "{}", 0600));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The umask belongs to the whole process, so it is set to a known value for this one write and
    // put back before anything is checked. With 022, a file created as 0666 comes out as 0644.
    mode_t old = ::umask(022);
    ASSERT_OK(write_atomic(dir / "b.md", "x"));
    ::umask(old);
    ASSERT_EQ(::stat((dir / "b.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteAtomic, NeverOverwritesAFileWithTheTemporaryName) {
    TempDir dir;
    // This is the very name that atomic_temp_path gives for idea.md without a tag, so the write
    // has to get by without taking it.
    write_file(dir / "idea.tmp", "the user's own file");
    ASSERT_OK(write_atomic(dir / "idea.md", "note"));
    EXPECT_EQ(read_file(dir / "idea.tmp"), "the user's own file");
    EXPECT_EQ(read_file(dir / "idea.md"), "note");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

// Both x.md and x.json lead to x.tmp when there is no tag. Four threads write to each target for
// 20 rounds, so writers collide on the target as well as on the temporary name.
TEST(WriteAtomic, WritersSharingATemporaryNameDoNotMix) {
    TempDir dir;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            // Each thread writes a letter of its own, which makes a mixture of two writers visible
            // in the result.
            std::string bytes(200000, char('a' + i));
            for (int round = 0; round < 20; ++round) ASSERT_OK(write_atomic(dir / (i % 2 ? "x.md" : "x.json"), bytes));
        });
    for (auto& w : writers) w.join();
    for (const char* name : {"x.md", "x.json"}) {
        std::string text = read_file(dir / name);
        ASSERT_EQ(text.size(), 200000u);
        // Which writer comes last is open. The file only has to consist of one letter, the one it
        // begins with.
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << name << " mixes two writers' bytes";
    }
}

// A name that fits a file name must be writable: its temporary name is cut to fit as well.
TEST(WriteAtomic, TargetsWithTheLongestNamesAreWritten) {
    // The accents make 126 * 2 + 3 = 255 bytes, the euro signs 1 + 83 * 3 + 5 = 255. The room left
    // for the stem, 251 bytes without a tag and 242 with a nine-byte one, ends inside an é in the
    // first name and inside a € in the second. A cut by bytes alone would leave a broken
    // character, which some file systems refuse in a name.
    std::string accents;
    for (int i = 0; i < 126; ++i) accents += "\xC3\xA9";  // é
    std::string euros = "x";
    for (int i = 0; i < 83; ++i) euros += "\xE2\x82\xAC";  // €
    const std::string names[] = {std::string(252, 'a') + ".md", accents + ".md", euros + ".json", std::string(255, 'R')};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(name.size(), 255u);
        TempDir dir;
        ASSERT_OK(write_atomic(dir / name, "text"));
        // The second write goes over an existing target, so creating and replacing are both tried
        // with the long name.
        ASSERT_OK(write_atomic(dir / name, "new text"));
        EXPECT_EQ(read_file(dir / name), "new text");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
    }
}

// A failed write leaves the target and its folder as they were: no partial temporary file beside
// the target, on a full disk or when the rename is refused.
TEST(WriteAtomic, FailuresLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> prepare;
        const char* target;
        std::string bytes;
        rlim_t file_size_limit;  // RLIM_INFINITY: none
        std::string want;        // the error, "{dir}" for the folder
        std::map<std::string, std::string> left;
    };
    // The rows fail at different stages. Without the folder no temporary file can be created, with
    // a limit of 4096 bytes the write of 100000 breaks off midway, and a folder under the target's
    // name makes the rename fail after the new bytes are complete.
    const Case cases[] = {
        {"missing folder", [](const fs::path&) {}, "missing/a.md", "x", RLIM_INFINITY,
         "writing tmp {dir}/missing/a.*.tmp", {}},
        {"full disk", [](const fs::path& dir) { write_file(dir / "big.md", "old"); }, "big.md",
         std::string(100000, 'b'), 4096, "writing tmp {dir}/big.*.tmp", {{"big.md", "old"}}},
        {"a folder in the target's place",
         [](const fs::path& dir) { write_file(dir / "note.md" / "inside", "keep"); }, "note.md", "new bytes",
         RLIM_INFINITY, "renaming {dir}/note.*.tmp -> {dir}/note.md", {{"note.md/inside", "keep"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir.path());
        Result<void> r;
        {
            // The limit lives only in this block, so it does not reach the checks below; r is
            // declared outside to outlast it.
            std::optional<FileSizeLimit> limit;
            if (c.file_size_limit != RLIM_INFINITY) limit.emplace(c.file_size_limit);
            r = write_atomic(dir / c.target, c.bytes);
        }
        ASSERT_FALSE(r.ok());
        std::string want = c.want;
        // Each pass fills in one "{dir}", which is five characters long; the message about
        // renaming has two of them.
        for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir.path().string());
        // The temporary name differs from run to run, so its changing part is compared as "*".
        EXPECT_EQ(blank_temp_names(r.error().message()), want);
        EXPECT_EQ(r.error().chain().size(), 2u);  // the file-system error is the cause
        EXPECT_EQ(files_in(dir.path()), c.left);
    }
}

}  // namespace
}  // namespace halvo
