// The one vault walk over real folders: what it reports as notes, which of them are regular
// files, and how a visitor steers it.
#include "sync/vault_walk.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class Recorder : public VaultWalkVisitor {
public:
    explicit Recorder(fs::path root) : m_root(std::move(root)) {}
    Result<bool> entering_folder(const fs::path& folder) override {
        const std::string relative = folder.lexically_relative(m_root).string();
        folders.push_back(relative);
        if (relative == refused) return false;
        if (relative == failing) return Error("no watch left");
        return true;
    }
    void note_file(const fs::path& path, bool regular) override {
        notes.emplace_back(path.lexically_relative(m_root).string(), regular);
    }

    std::string refused;
    std::string failing;
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, bool>> notes;

private:
    fs::path m_root;
};

TEST(WalkVault, ReportsEveryFileNamedLikeANoteAndWhetherItIsRegular) {
    TempDir vault;
    write_file(vault / "plain.md", "x");
    write_file(vault / "other.txt", "x");
    write_file(vault / "folder.md" / "inside.md", "x");
    ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", vault / "zero.md");
    fs::create_symlink(vault / "gone", vault / "dangling.md");
    fs::create_symlink(vault / "plain.md", vault / "link.md");

    Recorder recorder(vault.path());
    ASSERT_OK(walk_vault(vault.path(), recorder));
    const std::vector<std::pair<std::string, bool>> want = {
        {"dangling.md", false}, {"folder.md/inside.md", true}, {"link.md", true},
        {"pipe.md", false},     {"plain.md", true},            {"zero.md", false},
    };
    EXPECT_EQ(recorder.notes, want);
}

TEST(WalkVault, VisitorRefusesOrEndsTheWalkAtAFolder) {
    TempDir vault;
    for (const char* name : {"a/one.md", "b/two.md", "c/three.md"}) write_file(vault / name, "x");

    Recorder refusing(vault.path());
    refusing.refused = "b";
    ASSERT_OK(walk_vault(vault.path(), refusing));
    EXPECT_EQ(refusing.notes, (std::vector<std::pair<std::string, bool>>{{"a/one.md", true}, {"c/three.md", true}}));

    Recorder failing(vault.path());
    failing.failing = "b";
    auto walked = walk_vault(vault.path(), failing);
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().message(), "no watch left");
    EXPECT_EQ(failing.folders, (std::vector<std::string>{".", "a", "b"}));
    EXPECT_EQ(failing.notes, (std::vector<std::pair<std::string, bool>>{{"a/one.md", true}}));
}

TEST(WalkVault, AWalkBelowTheRootKnowsTheFoldersAboveIt) {
    TempDir vault;
    write_file(vault / "top.md", "x");
    write_file(vault / "sub" / "n.md", "x");
    fs::create_directory_symlink(vault.path(), vault / "sub" / "up");

    Recorder recorder(vault.path());
    ASSERT_OK(walk_vault(vault / "sub", recorder, {*folder_identity(vault.path())}));
    EXPECT_EQ(recorder.notes, (std::vector<std::pair<std::string, bool>>{{"sub/n.md", true}}));
}

TEST(IsNoteFileName, ExtensionIsExactlyMd) {
    const std::pair<const char*, bool> cases[] = {
        {"a.md", true}, {"a.b.md", true}, {"..md", true}, {".md", false},  {"md", false},
        {"a.MD", false}, {"a.md.txt", false}, {"a.mdx", false}, {"amd", false},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_note_file_name(name), want);
        EXPECT_EQ(is_note_path(fs::path("/vault/sub") / name), want);
    }
}

}  // namespace
}  // namespace halvo
