/*
 * Checks how a package is unpacked into an existing prefix and put in place there. `stage` writes
 * the new files under hidden names beside their targets, and `commit` renames them over the old
 * ones. The tests compare the whole prefix before and after, for a commit that succeeds, one that
 * fails halfway, a staged update that is dropped, and packages that must be refused. The archives
 * come from the real tar.
 */
#include "updater/update_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "updater/update_fixture.h"

namespace halvo {
namespace {

using testing::read_file;
using testing::run_shell;
using testing::write_file;

// Files below `root` (relative name -> content), hidden staging files included.
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
    // Folders are not listed, so an empty folder left behind does not show here; the tests look
    // for `lib` separately.
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) out[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path());
    }
    return out;
}

// The old installation has a program and a desktop file but no `lib` folder. A package with a
// library makes the update create that folder, and undoing the update must remove it again.
class UpdateInstallTest : public ::testing::Test {
protected:
    UpdateInstallTest() {
        write_file(prefix / "bin" / "halvo", "old program");
        write_file(prefix / "share" / "applications" / "halvo.desktop", "old desktop");
    }
    testing::TempDir dir;
    std::filesystem::path prefix = dir / "prefix";
};

TEST_F(UpdateInstallTest, StagesBesideTheTargetsAndCommitReplacesThem) {
    std::string package = testing::make_package(dir / "pkg", {{"bin/halvo", "new program"}, {"lib/halvo/vec0.so", "new lib"}});
    ASSERT_OK_AND_ASSIGN(auto staged, StagedUpdate::stage(package, prefix));
    // Nothing replaced yet; the new files wait beside the old ones.
    EXPECT_EQ(read_file(prefix / "bin" / "halvo"), "old program");
    // The staged name is a dot, the file's name and a suffix. Being in the same folder, the file
    // can be renamed over its target without a copy.
    EXPECT_EQ(read_file(prefix / "bin" / ".halvo.halvo-update"), "new program");
    ASSERT_OK(staged.commit());
    // Comparing the whole map also shows that no staged file remains and that a file missing from
    // the package is kept.
    EXPECT_EQ(tree(prefix), (std::map<std::string, std::string>{{"bin/halvo", "new program"},
                                                                {"lib/halvo/vec0.so", "new lib"},
                                                                {"share/applications/halvo.desktop", "old desktop"}}));
    struct stat info{};
    ASSERT_EQ(::stat((prefix / "bin" / "halvo").c_str(), &info), 0);
    // The mask drops the file type bits. 0755 is the mode `make_package` gives the files in the
    // archive.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(UpdateInstallTest, ARenameFailingHalfWayPutsEveryFileBack) {
    std::string package = testing::make_package(
        dir / "pkg", {{"bin/halvo", "new program"}, {"lib/halvo/vec0.so", "new lib"}, {"share/applications/halvo.desktop", "new desktop"}});
    // Three files are staged in the order of their names, so the desktop file comes last.
    ASSERT_OK_AND_ASSIGN(auto staged, StagedUpdate::stage(package, prefix));
    // The last staged file vanishes before the commit: its rename fails after two have been done.
    ASSERT_TRUE(std::filesystem::remove(prefix / "share" / "applications" / ".halvo.desktop.halvo-update"));
    // The program and the library are already in place when the third rename fails, so one old
    // file must be restored and one new file removed.
    auto committed = staged.commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_NE(committed.error().message().find("(os error"), std::string::npos);
    { auto dropped = std::move(staged); }
    // Checked after `dropped` is gone, so both the undoing in `commit` and the clean-up on
    // destruction are covered.
    EXPECT_EQ(tree(prefix), (std::map<std::string, std::string>{{"bin/halvo", "old program"},
                                                                {"share/applications/halvo.desktop", "old desktop"}}));
    EXPECT_FALSE(std::filesystem::exists(prefix / "lib"));
}

TEST_F(UpdateInstallTest, AStagedUpdateThatIsDroppedLeavesNothingBehind) {
    std::string package = testing::make_package(dir / "pkg", {{"bin/halvo", "new"}, {"lib/halvo/vec0.so", "lib"}});
    { ASSERT_OK(StagedUpdate::stage(package, prefix)); }
    EXPECT_EQ(tree(prefix), (std::map<std::string, std::string>{{"bin/halvo", "old program"},
                                                                {"share/applications/halvo.desktop", "old desktop"}}));
    EXPECT_FALSE(std::filesystem::exists(prefix / "lib"));
}

TEST_F(UpdateInstallTest, EntriesThatCouldLeaveThePrefixRefuseThePackage) {
    auto work = dir / "bad";
    std::filesystem::create_directories(work / "in");
    write_file(work / "in" / "file", "x");
    std::filesystem::create_symlink("/etc/passwd", work / "in" / "link");
    // tar stores the second name of the same file as a link entry, which is why the case below
    // packs `file` before `hard`.
    std::filesystem::create_hard_link(work / "in" / "file", work / "in" / "hard");
    write_file(work / "outside", "x");
    struct Case { const char* name; std::string tar_arguments; std::string error; };
    // By default tar strips a leading slash or "../" from names; -P keeps them, so the entry
    // reaches the check as written.
    const Case cases[] = {
        {"absolute name", "-P '" + (work / "outside").string() + "'",
         "update package entry " + (work / "outside").string() + " is not allowed"},
        {"parent folder", "-P -C '" + (work / "in").string() + "' ../outside", "update package entry ../outside is not allowed"},
        {"symbolic link", "-C '" + (work / "in").string() + "' link", "update package entry link is not allowed"},
        {"hard link", "-C '" + (work / "in").string() + "' file hard", "update package entry hard is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run_shell("tar -czf '" + (work / "p.tgz").string() + "' " + c.tar_arguments + " 2>/dev/null"), 0);
        auto staged = StagedUpdate::stage(read_file(work / "p.tgz"), prefix);
        ASSERT_FALSE(staged.ok());
        EXPECT_EQ(staged.error().message(), c.error);
        // Two is the number of files the fixture wrote. In the hard link case `file` itself is
        // acceptable and comes first, so the refusal must also clear away whatever was staged
        // before it.
        EXPECT_EQ(tree(prefix).size(), 2u) << "nothing staged is left behind";
    }
    // Bytes that are no archive at all give an error with its own opening words; the rest of the
    // message is not fixed here.
    auto garbage = StagedUpdate::stage("not an archive", prefix);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().message().rfind("invalid update package: ", 0), 0u) << garbage.error().message();
}

}  // namespace
}  // namespace halvo
