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
    void met_link(const fs::path& link) override { links.push_back(link.lexically_relative(m_root).string()); }

    std::string refused;
    std::string failing;
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, bool>> notes;
    std::vector<std::string> links;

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
    EXPECT_EQ(recorder.links, std::vector<std::string>{"dangling.md"}) << "links to files are no folder's way in";
}

// A folder may come to be reached through a link that leads nowhere yet: the watcher keeps such
// links, as it keeps the links to folders, but not those the walk would skip by name.
TEST(WalkVault, ReportsTheLinksToFoldersAndToNothing) {
    TempDir vault;
    TempDir outside;
    write_file(vault / "real" / "n.md", "x");
    fs::create_directory_symlink(vault / "real", vault / "alias");
    fs::create_directory_symlink(outside.path(), vault / "real" / "out");
    fs::create_directory_symlink(outside / "later", vault / "waiting");
    fs::create_directory_symlink(outside / "later", vault / "assets");
    fs::create_directory_symlink(outside.path(), vault / ".git");

    Recorder recorder(vault.path());
    ASSERT_OK(walk_vault(vault.path(), recorder));
    EXPECT_EQ(recorder.links, (std::vector<std::string>{"alias", "real/out", "waiting"}));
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

// Folders reached by more than one path: each is entered once, at its own path when it lies in
// the vault, else at the first link in walk order; a folder outside linked once keeps its path.
// Every path through a link that is not entered is reported as passed, with its folder.
TEST(WalkVault, AFolderReachedByManyPathsIsEnteredOnce) {
    struct Link {
        const char* at;  // below the base folder, which holds "vault" and "out"
        const char* target;
    };
    struct Case {
        const char* name;
        std::vector<const char*> files;  // below the base folder
        std::vector<Link> links;
        std::vector<std::string> want;    // notes, relative to the vault
        std::vector<std::string> passed;  // paths through links not entered, relative to the vault
    };
    const Case cases[] = {
        {"folders linking to each other",
         {"vault/f1/n1.md", "vault/f2/n2.md", "vault/f3/n3.md", "vault/f4/n4.md"},
         {{"vault/f1/l2", "../f2"}, {"vault/f1/l3", "../f3"}, {"vault/f1/l4", "../f4"},
          {"vault/f2/l1", "../f1"}, {"vault/f2/l3", "../f3"}, {"vault/f2/l4", "../f4"},
          {"vault/f3/l1", "../f1"}, {"vault/f3/l2", "../f2"}, {"vault/f3/l4", "../f4"},
          {"vault/f4/l1", "../f1"}, {"vault/f4/l2", "../f2"}, {"vault/f4/l3", "../f3"}},
         {"f1/n1.md", "f2/n2.md", "f3/n3.md", "f4/n4.md"},
         {"f1/l2", "f1/l3", "f1/l4", "f2/l1", "f2/l3", "f2/l4", "f3/l1", "f3/l2", "f3/l4", "f4/l1", "f4/l2", "f4/l3"}},
        {"a link sorting before the vault folder it leads to",
         {"vault/z/deep/n.md"},
         {{"vault/a-link", "z/deep"}},
         {"z/deep/n.md"},
         {"a-link"}},
        {"a folder outside linked once",
         {"out/n.md", "out/sub/s.md"},
         {{"vault/ext", "../out"}},
         {"ext/n.md", "ext/sub/s.md"},
         {}},
        {"a folder outside linked twice",
         {"out/n.md"},
         {{"vault/b", "../out"}, {"vault/c", "../out"}},
         {"b/n.md"},
         {"c"}},
        {"a folder outside and its subfolder linked",
         {"out/n.md", "out/sub/s.md"},
         {{"vault/a", "../out/sub"}, {"vault/b", "../out"}},
         {"a/s.md", "b/n.md"},
         {"b/sub"}},
        {"a link back to the vault (not followed, nor passed)",
         {"vault/n.md", "vault/sub/s.md"},
         {{"vault/sub/up", ".."}},
         {"n.md", "sub/s.md"},
         {}},
        {"a link into a skipped folder",
         {"vault/.git/inner/n.md"},
         {{"vault/g", ".git/inner"}},
         {"g/n.md"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        fs::create_directories(base / "vault");
        for (const char* file : c.files) write_file(base / file, "x");
        for (const auto& link : c.links) fs::create_directory_symlink(link.target, base / link.at);

        class Identities final : public Recorder {
        public:
            using Recorder::Recorder;
            Result<bool> entering_folder(const fs::path& folder) override {
                entered.push_back(*folder_identity(folder));
                return Recorder::entering_folder(folder);
            }
            void passed_link(const fs::path& link, const FolderIdentity& folder) override {
                passed.push_back(link.lexically_relative(base / "vault").string());
                EXPECT_EQ(folder_identity(link), folder) << passed.back();
            }
            fs::path base;
            std::vector<FolderIdentity> entered;
            std::vector<std::string> passed;
        } recorder(base / "vault");
        recorder.base = base.path();
        ASSERT_OK(walk_vault(base / "vault", recorder));
        std::vector<std::string> notes;
        for (const auto& [note, regular] : recorder.notes) notes.push_back(note);
        EXPECT_EQ(notes, c.want);
        EXPECT_EQ(recorder.passed, c.passed);
        std::string entered_twice;
        for (size_t i = 0; i < recorder.entered.size() && entered_twice.empty(); ++i)
            for (size_t j = i + 1; j < recorder.entered.size() && entered_twice.empty(); ++j)
                if (recorder.entered[i] == recorder.entered[j])
                    entered_twice = recorder.folders[i] + " and " + recorder.folders[j];
        EXPECT_EQ(entered_twice, "") << "one folder entered at both paths";
    }
}

// A link to the vault or to a folder holding it (its parent, `/`) is not followed, met at the
// root, deeper down, behind another link or at the start of a walk from a link: it would loop
// over the vault or walk the whole disk. The walk ends at the first folder entered below one.
TEST(WalkVault, ALinkToAFolderHoldingTheVaultIsNotFollowed) {
    struct Case {
        const char* name;
        fs::path target;  // relative: below the base folder
    };
    TempDir base;
    const Case cases[] = {{"itself", "vault"}, {"parent", ""}, {"root", "/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path vault = base / c.name / "vault";
        write_file(vault / "v.md", "x");
        write_file(base / c.name / "out" / "o.md", "x");
        const fs::path target = c.target.is_absolute() ? c.target : base / c.name / c.target;
        fs::create_directory_symlink(target, vault / "top");
        fs::create_directories(vault / "deep");
        fs::create_directory_symlink(target, vault / "deep" / "er");
        fs::create_directory_symlink(base / c.name / "out", vault / "out");
        fs::create_directory_symlink(target, base / c.name / "out" / "back");
        class Bounded final : public Recorder {
        public:
            using Recorder::Recorder;
            Result<bool> entering_folder(const fs::path& folder) override {
                for (const char* link : {"top", "deep/er", "out/back"})
                    if (folder.string().starts_with((m_vault / link).string())) return Error("entered " + folder.string());
                return Recorder::entering_folder(folder);
            }
            fs::path m_vault;
        } recorder(vault);
        recorder.m_vault = vault;
        ASSERT_OK(walk_vault(vault, recorder));
        EXPECT_EQ(recorder.notes, (std::vector<std::pair<std::string, bool>>{{"out/o.md", true}, {"v.md", true}}));
        ASSERT_OK(walk_vault({vault / "top", vault / "deep" / "er"}, recorder, {*folder_identity(vault)},
                             WalkStart::ThroughLink, vault));
    }
}

// A walk that starts at a link enters below it what the walk from the root enters there, given
// the vault's folders as `inside`; started as its own walk it takes the link's folder as real.
TEST(WalkVault, AWalkFromALinkEntersWhatTheWalkFromTheRootEntersBelowIt) {
    TempDir base;
    write_file(base / "vault" / "v.md", "x");
    write_file(base / "out" / "y" / "n.md", "x");
    fs::create_directories(base / "out" / "x");
    fs::create_directory_symlink("../y", base / "out" / "x" / "k");  // before "y" in walk order
    fs::create_directory_symlink("../out", base / "vault" / "l");

    Recorder whole(base / "vault");
    ASSERT_OK(walk_vault(base / "vault", whole));
    const std::vector<std::pair<std::string, bool>> below_link = {{"l/x/k/n.md", true}};
    EXPECT_EQ(whole.notes, (std::vector<std::pair<std::string, bool>>{{"l/x/k/n.md", true}, {"v.md", true}}));

    Recorder through(base / "vault");
    ASSERT_OK(walk_vault(base / "vault" / "l", through, {*folder_identity(base / "vault")}, WalkStart::ThroughLink));
    EXPECT_EQ(through.notes, below_link);

    Recorder own(base / "vault");
    ASSERT_OK(walk_vault(base / "vault" / "l", own, {*folder_identity(base / "vault")}));
    EXPECT_EQ(own.notes, (std::vector<std::pair<std::string, bool>>{{"l/y/n.md", true}}));

    // Walks from several links are one walk: a second link to the same folder is passed.
    fs::create_directory_symlink("../out", base / "vault" / "m");
    class Passes final : public Recorder {
    public:
        using Recorder::Recorder;
        void passed_link(const fs::path& link, const FolderIdentity&) override { passed.push_back(link.filename()); }
        std::vector<std::string> passed;
    } both(base / "vault");
    ASSERT_OK(walk_vault({base / "vault" / "l", base / "vault" / "m"}, both, {*folder_identity(base / "vault")},
                         WalkStart::ThroughLink));
    EXPECT_EQ(both.notes, below_link);
    EXPECT_EQ(both.passed, (std::vector<std::string>{"y", "m"}));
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
