// Layout detection over real folders: the Markdown walk, marker folders, and the decision table.
#include "sync/vault_layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Follows a vault's layout from the files on disk to the mode and daily note format that apply.
// The Markdown walk lists notes; detection turns marker folders and note positions into a style
// and a flag for existing notes; the decision combines that with a stored preference, and the
// resolving function does the lookup, detection and decision in one call. Detection comes in two
// forms, a full one and a quick one that may reuse an earlier answer, and several tests hold them
// against each other. The vaults are real folders because links, FIFOs, odd names and folder times
// all affect the outcome.
std::vector<std::string> walk(const fs::path& folder) {
    std::vector<fs::path> files;
    collect_markdown_files(folder, files);
    std::vector<std::string> relative;
    // Works on the path text alone, so a linked note keeps the name it was listed under instead of
    // that of its target.
    for (const auto& file : files) relative.push_back(file.lexically_relative(folder).string());
    return relative;
}

TEST(CollectMarkdownFiles, SortedDepthFirstRegularNotesWithSkipsAndExactExtension) {
    TempDir vault;
    // "Note.MD" fails on case, and ".md" has no extension in std::filesystem's terms, being all
    // stem. "nested/assets" shows that assets is skipped below the root too, while ".hidden" shows
    // that a leading dot alone does not exclude a folder.
    for (const char* name : {"b.md", "a.md", "B.md", "sub/c.md", "sub/deeper/d.md", "sub/z.md",
                             "_halvo/x.md", "_templates/t.md", ".trash/old.md", ".git/g.md",
                             "assets/pic.md", "nested/assets/skip.md", "Note.MD", "readme.txt",
                             ".md", ".hidden/h.md", "dir.md/inner.md", "a.b.md"}) {
        write_file(vault / name, "x");
    }
    // Named like notes but no notes: never counted as existing notes.
    fs::create_symlink(vault / "missing-target", vault / "dangling.md");
    // Opening a FIFO for reading blocks until a writer comes, so the walk has to judge it by file
    // type and not by trying to read it.
    ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0600), 0);
    fs::create_directory_symlink(vault / "sub" / "deeper", vault / "linked");
    // A link to a regular file does count, so b.md appears in the result under both names.
    fs::create_symlink(vault / "b.md", vault / "c-link.md");

    // "linked" leads to a vault folder, which is listed at its own path only.
    const std::vector<std::string> want = {
        ".hidden/h.md", "B.md",     "a.b.md",          "a.md",     "b.md",
        "c-link.md",    "dir.md/inner.md", "sub/c.md", "sub/deeper/d.md",
        "sub/z.md",
    };
    // The comparison includes the order, which is by byte value: "B.md" comes before "a.b.md", and
    // "a.b.md" before "a.md" because 'b' is less than 'm'.
    EXPECT_EQ(walk(vault.path()), want);
}

TEST(CollectMarkdownFiles, MissingFolderAddsNothingAndKeepsExistingEntries) {
    TempDir vault;
    // The entry put in beforehand shows that the walk appends to the caller's vector and does not
    // clear it.
    std::vector<fs::path> files = {"/already/there.md"};
    collect_markdown_files(vault / "absent", files);
    EXPECT_EQ(files, std::vector<fs::path>{"/already/there.md"});
}

TEST(CollectMarkdownFiles, EndsOnSymlinkLoopsAndListsALinkedVaultFolderAtItsOwnPath) {
    TempDir vault;
    write_file(vault / "root.md", "x");
    write_file(vault / "a" / "n.md", "x");
    write_file(vault / "shared" / "s.md", "x");
    fs::create_directory_symlink(vault.path(), vault / "a" / "back");  // a/back -> vault: a cycle
    // A relative link target is resolved from the folder that holds the link, so shared/up leads
    // to the vault itself.
    fs::create_directory_symlink("..", vault / "shared" / "up");         // relative cycle
    // "a" sorts before "shared", so a plain sorted walk would meet this folder through the link
    // first. The note must still be listed as shared/s.md, and only once.
    fs::create_directory_symlink(vault / "shared", vault / "a" / "alias");  // no cycle

    const std::vector<std::string> want = {"a/n.md", "root.md", "shared/s.md"};
    EXPECT_EQ(walk(vault.path()), want);
}

TEST(CollectMarkdownFiles, EntersNonUtf8FoldersAndListsTheirNotes) {
    TempDir vault;
    // Neither byte can occur in UTF-8, yet both are allowed in a POSIX file name. The name must
    // come back byte for byte, or the note could not be opened again.
    const std::string odd_folder = "\xff\xfe";
    write_file(vault / odd_folder / "n.md", "x");
    const auto files = walk(vault.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], odd_folder + "/n.md");
}

// The expected values are those of the full detection; the loop derives the quick detection's
// answer from them.
struct DetectionCase {
    const char* name;
    std::vector<const char*> files;    // created with content
    std::vector<const char*> folders;  // created empty
    DetectedVaultStyle want_style;
    bool want_notes;
};

TEST(DetectVaultLayout, MarkerFoldersAndRootNotes) {
    // Together the rows fix an order of precedence: journals wins over .obsidian, a notes folder
    // wins over loose root notes, and a root note alone suggests Obsidian. Notes found only in
    // plain subfolders leave the style Unknown but still set the flag. A marker folder needs no
    // notes to decide the style, as "managed by daily alone" shows.
    const DetectionCase cases[] = {
        {"empty folder", {}, {}, DetectedVaultStyle::Unknown, false},
        {"managed", {"notes/idea.md", "daily/2024/05/2024-05-17.md"}, {}, DetectedVaultStyle::HalvoManaged,
         true},
        {"managed by daily alone", {}, {"daily"}, DetectedVaultStyle::HalvoManaged, false},
        {"obsidian style", {"2024-05-17.md", "Projects/plan.md", ".obsidian/app.json"}, {},
         DetectedVaultStyle::Obsidian, true},
        {"logseq style", {"journals/2024_05_17.md", "pages/topic.md", "logseq/config.edn"}, {},
         DetectedVaultStyle::Logseq, true},
        {"logseq folder alone", {}, {"logseq"}, DetectedVaultStyle::Logseq, false},
        {"journals beats obsidian", {}, {"journals", ".obsidian"}, DetectedVaultStyle::Logseq, false},
        {"notes folder beats root notes", {"loose.md"}, {"notes"}, DetectedVaultStyle::HalvoManaged, true},
        {"only root notes", {"Anything At All.md"}, {}, DetectedVaultStyle::Obsidian, true},
        {"notes only in plain subfolders", {"projects/a.md"}, {}, DetectedVaultStyle::Unknown, true},
        {"journals as a file is no marker", {"journals"}, {}, DetectedVaultStyle::Unknown, false},
        {"upper-case extension is no note", {"Note.MD"}, {}, DetectedVaultStyle::Unknown, false},
        {"skipped folders hold no notes", {"_templates/daily.md", "assets/a.md"}, {},
         DetectedVaultStyle::Unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new vault for each row, so that no marker folder is left over from the row before.
        TempDir vault;
        for (const char* file : c.files) write_file(vault / file, "x");
        for (const char* folder : c.folders) fs::create_directories(vault / folder);
        const VaultLayoutDetection detection = detect_vault_layout(vault.path());
        EXPECT_EQ(detection.style, c.want_style);
        EXPECT_EQ(detection.hasExistingNotes, c.want_notes);
        // The quick detection does not look for notes once a marker folder decides.
        bool marker = false;
        // For "managed" the marker makes the quick answer {HalvoManaged, false} although notes
        // exist; for "only root notes" there is no marker and the flag stays true. Testing for a
        // directory keeps the row with a file called journals on the unmarked side.
        for (const char* name : {"journals", "logseq", ".obsidian", "notes", "daily"})
            marker = marker || fs::is_directory(vault / name);
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(detect_vault_style(vault.path()), (VaultLayoutDetection{c.want_style, !marker && c.want_notes}));
    }
}

TEST(DetectVaultLayout, MissingFolderIsUnknownWithoutNotes) {
    TempDir parent;
    const VaultLayoutDetection detection = detect_vault_layout(parent / "nowhere");
    EXPECT_EQ(detection.style, DetectedVaultStyle::Unknown);
    EXPECT_FALSE(detection.hasExistingNotes);
}

TEST(DetectVaultLayout, FilesThatAreNoNotesAreNoExistingNotes) {
    TempDir vault;
    ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0600), 0);
    // Following this link reaches a character device that never ends, so existence of the target
    // is not enough: it must be a regular file.
    fs::create_symlink("/dev/zero", vault / "zero.md");
    fs::create_symlink(vault / "gone", vault / "dangling.md");
    const VaultLayoutDetection detection = detect_vault_layout(vault.path());
    EXPECT_EQ(detection.style, DetectedVaultStyle::Unknown);
    EXPECT_FALSE(detection.hasExistingNotes);
    // With no marker folder present, the quick detection has to look at the files too and reach
    // the same answer.
    EXPECT_EQ(detect_vault_style(vault.path()), (VaultLayoutDetection{DetectedVaultStyle::Unknown, false}));
}

TEST(DetectVaultLayout, RootNoteUnderNonUtf8FolderCountsAsRoot) {
    // Only components that are valid text count, so a note one level below a folder whose name
    // is not text lies "directly" in the vault.
    TempDir vault;
    // Of the two components only "n.md" is valid text, so the count is one, the same as for a note
    // at the root.
    write_file(vault / "\xff" / "n.md", "x");
    EXPECT_EQ(detect_vault_layout(vault.path()).style, DetectedVaultStyle::Obsidian);
    EXPECT_EQ(detect_vault_style(vault.path()).style, DetectedVaultStyle::Obsidian);

    // Likewise a note whose own name is not text, one folder down.
    TempDir other;
    write_file(other / "sub" / "\xfe.md", "x");
    // This note has three valid components and would leave the style Unknown by itself. It also
    // comes first in sorted order, so a search that settled on the first note would miss the one
    // that decides.
    write_file(other / "sub" / "deeper" / "n.md", "x");
    EXPECT_EQ(detect_vault_layout(other.path()).style, DetectedVaultStyle::Obsidian);
    EXPECT_EQ(detect_vault_style(other.path()).style, DetectedVaultStyle::Obsidian);
}

// Every folder of the vault last changed long ago, so that detect_vault_style keeps what it finds.
void age_folders(const fs::path& vault) {
    // The two entries are the access time and the modification time, both set a minute back.
    const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    // A fatal assertion returns from the enclosing function, which must therefore return void. It
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, vault.c_str(), old, 0), 0);
    for (auto it = fs::recursive_directory_iterator(vault); it != fs::recursive_directory_iterator(); ++it) {
        // is_directory follows links, hence the second condition: without it the time of a folder
        // outside the vault would be changed through its link. The iterator does not enter linked
        // folders by default either.
        if (it->is_directory() && !it->is_symlink()) {
            ASSERT_EQ(::utimensat(AT_FDCWD, it->path().c_str(), old, 0), 0);
        }
    }
}

TEST(DetectVaultStyle, AKeptAnswerFollowsEveryChangeOfTheVault) {
    // Each step changes the vault and asks twice: once right after the change, and once more after
    // the folders' times are made old, when the answer of that search is kept for the next step.
    // The answer is the style and whether the vault holds notes at all.
    TempDir vault;
    TempDir outside;
    write_file(vault / "sub" / "a.md", "x");
    using S = DetectedVaultStyle;
    using D = VaultLayoutDetection;
    // The change is a function so that it runs when its step is reached; building the table
    // touches nothing on disk. Each step starts from the files the previous one left, so the order
    // of the rows matters.
    struct Step {
        const char* what;
        std::function<void()> change;
        D want;
    };
    const Step steps[] = {
        {"notes only in a folder", [] {}, {S::Unknown, true}},
        {"a note at the root", [&] { write_file(vault / "root.md", "x"); }, {S::Obsidian, true}},
        {"the root note removed", [&] { fs::remove(vault / "root.md"); }, {S::Unknown, true}},
        {"a FIFO named like a note", [&] { ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0600), 0); },
         {S::Unknown, true}},
        {"the FIFO gone, a note below a folder whose name is not text",
         [&] {
             fs::remove(vault / "pipe.md");
             // The folder name does not count as a component, so this note is taken as a root note
             // and the style becomes Obsidian.
             write_file(vault / "\xff" / "n.md", "x");
         },
         {S::Obsidian, true}},
        {"that note removed", [&] { fs::remove_all(vault / "\xff"); }, {S::Unknown, true}},
        {"a dangling link named like a note", [&] { fs::create_symlink(outside / "target.md", vault / "link.md"); },
         {S::Unknown, true}},
        // The vault's folders do not change when the link's target appears.
        {"the link's target written", [&] { write_file(outside / "target.md", "x"); }, {S::Obsidian, true}},
        {"the target removed", [&] { fs::remove(outside / "target.md"); }, {S::Unknown, true}},
        {"the link removed", [&] { fs::remove(vault / "link.md"); }, {S::Unknown, true}},
        {"the only note removed", [&] { fs::remove(vault / "sub" / "a.md"); }, {S::Unknown, false}},
        {"a note two folders down", [&] { write_file(vault / "sub" / "deeper" / "b.md", "x"); }, {S::Unknown, true}},
        {"that note replaced by a dangling link",
         [&] {
             fs::remove(vault / "sub" / "deeper" / "b.md");
             // Later steps create and remove the target in the other temporary folder. No folder
             // of the vault changes then, so folder times alone cannot show that the answer is out
             // of date.
             fs::create_symlink(outside / "deep.md", vault / "sub" / "deeper" / "link.md");
         },
         {S::Unknown, false}},
        {"the deep link's target written", [&] { write_file(outside / "deep.md", "x"); }, {S::Unknown, true}},
        {"the deep link's target removed", [&] { fs::remove(outside / "deep.md"); }, {S::Unknown, false}},
        {"a note in a folder outside reached through a link",
         [&] {
             fs::remove(vault / "sub" / "deeper" / "link.md");
             write_file(outside / "dir" / "c.md", "x");
             // The note's path in the vault is sub/linked/c.md, too deep to be a root note: the
             // flag is set while the style stays Unknown. Its removal in the next step changes
             // only a folder outside.
             fs::create_directory_symlink(outside / "dir", vault / "sub" / "linked");
         },
         {S::Unknown, true}},
        {"that note removed outside", [&] { fs::remove(outside / "dir" / "c.md"); }, {S::Unknown, false}},
        {"a root note that becomes a folder",
         [&] {
             write_file(vault / "dir.md", "x");
             ASSERT_EQ(detect_vault_style(vault.path()), (D{S::Obsidian, true}));
             // The step does its own ageing and asks again afterwards, so that an answer resting
             // on dir.md as a note is kept before that name changes its type.
             age_folders(vault.path());
             ASSERT_EQ(detect_vault_style(vault.path()), (D{S::Obsidian, true}));
             fs::remove(vault / "dir.md");
             // The root has the same names as before, but this one is now a folder. An answer
             // checked by name alone would still be Obsidian.
             fs::create_directory(vault / "dir.md");
         },
         {S::Unknown, false}},
        {"a marker folder", [&] { fs::create_directory(vault / "journals"); }, {S::Logseq, false}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The first question comes while the folder times are new and must not return the answer
        // kept from the previous step. The full detection then confirms the expected value
        // independently.
        EXPECT_EQ(detect_vault_style(vault.path()), step.want);
        EXPECT_EQ(detect_vault_layout(vault.path()), step.want);
        age_folders(vault.path());
        // Once the times are old, the first call may search and keep its result and the second may
        // reuse it; both must agree with the step.
        EXPECT_EQ(detect_vault_style(vault.path()), step.want);
        EXPECT_EQ(detect_vault_style(vault.path()), step.want);
    }
}

TEST(DecideVaultLayout, DecisionTable) {
    using M = VaultLayoutMode;
    using F = DailyNoteFormat;
    using S = DetectedVaultStyle;
    struct Case {
        std::optional<VaultLayoutPreference> preference;
        VaultLayoutDetection detected;
        EffectiveVaultLayout want;
    };
    auto stored = [](M mode, F format) { return VaultLayoutPreference{"/v", mode, format}; };
    // The rows add up to a few rules. Managed mode always means the Halvo format. Preserving keeps
    // an explicit format; with Auto, Logseq and HalvoManaged styles give their own format, and
    // Obsidian and Unknown give Obsidian. Without a preference, the managed mode is chosen for a
    // managed style or for an Unknown folder without notes, and everything else is preserved.
    const Case cases[] = {
        {stored(M::HalvoManaged, F::Logseq), {S::Logseq, true}, {M::HalvoManaged, F::Halvo}},
        {stored(M::HalvoManaged, F::Auto), {S::Obsidian, true}, {M::HalvoManaged, F::Halvo}},
        // The user's choice of the managed layout converts a folder of notes.
        {stored(M::HalvoManaged, F::Auto), {S::Unknown, true}, {M::HalvoManaged, F::Halvo}},
        {stored(M::PreserveExisting, F::Halvo), {S::Obsidian, true}, {M::PreserveExisting, F::Halvo}},
        {stored(M::PreserveExisting, F::Logseq), {S::Unknown, false}, {M::PreserveExisting, F::Logseq}},
        {stored(M::PreserveExisting, F::Obsidian), {S::Logseq, true}, {M::PreserveExisting, F::Obsidian}},
        {stored(M::PreserveExisting, F::Auto), {S::Logseq, true}, {M::PreserveExisting, F::Logseq}},
        {stored(M::PreserveExisting, F::Auto), {S::HalvoManaged, true}, {M::PreserveExisting, F::Halvo}},
        {stored(M::PreserveExisting, F::Auto), {S::Unknown, false}, {M::PreserveExisting, F::Obsidian}},
        {stored(M::PreserveExisting, F::Auto), {S::Unknown, true}, {M::PreserveExisting, F::Obsidian}},
        {std::nullopt, {S::Logseq, false}, {M::PreserveExisting, F::Logseq}},
        {std::nullopt, {S::Obsidian, true}, {M::PreserveExisting, F::Obsidian}},
        {std::nullopt, {S::HalvoManaged, true}, {M::HalvoManaged, F::Halvo}},
        {std::nullopt, {S::HalvoManaged, false}, {M::HalvoManaged, F::Halvo}},
        // An empty or new folder is the application's to lay out; a folder of notes is kept.
        {std::nullopt, {S::Unknown, false}, {M::HalvoManaged, F::Halvo}},
        {std::nullopt, {S::Unknown, true}, {M::PreserveExisting, F::Obsidian}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The rows have no names, so a failure is identified by its index in the table, counted
        // from zero.
        SCOPED_TRACE(i);
        EXPECT_EQ(decide_vault_layout(cases[i].preference, cases[i].detected), cases[i].want);
    }
}

TEST(ResolveVaultLayoutMode, LooksUpConfiguredTextThenFolderPath) {
    TempDir vault;
    write_file(vault / "2024-05-17.md", "x");  // Obsidian-style, so no preference means preserve.
    const std::string folder_text = vault.path().string();

    HalvoConfig config;
    config.notesDir = "vault";  // relative text as configured
    EXPECT_EQ(resolve_vault_layout_mode(config, vault.path()),
              (EffectiveVaultLayout{VaultLayoutMode::PreserveExisting, DailyNoteFormat::Obsidian}));

    // Found by the resolved folder when nothing is stored under the configured text.
    auto& preferences = config.ui.vaultLayoutPreferences;
    // The name is a reference to the vector inside config, so this assignment and the later insert
    // and erase are seen by the next call.
    preferences = {{folder_text, VaultLayoutMode::HalvoManaged, DailyNoteFormat::Auto}};
    EXPECT_EQ(resolve_vault_layout_mode(config, vault.path()).mode, VaultLayoutMode::HalvoManaged);

    // The configured text wins over the folder path; lookups are exact (a trailing "/" differs).
    preferences.insert(preferences.begin(),
                       {"vault", VaultLayoutMode::PreserveExisting, DailyNoteFormat::Logseq});
    EXPECT_EQ(resolve_vault_layout_mode(config, vault.path()),
              (EffectiveVaultLayout{VaultLayoutMode::PreserveExisting, DailyNoteFormat::Logseq}));
    config.notesDir = "vault/";
    // Only the entry under the folder path is left, so the managed mode can come only from the
    // second lookup.
    preferences.erase(preferences.begin());
    EXPECT_EQ(resolve_vault_layout_mode(config, vault.path()).mode, VaultLayoutMode::HalvoManaged);
}

TEST(ResolveVaultLayoutMode, AFolderOfNotesKeepsItsLayoutUnlessTheUserChoseTheManagedOne) {
    TempDir vault;
    write_file(vault / "Projects" / "Plan.md", "x");
    write_file(vault / "Areas" / "x.md", "x");
    HalvoConfig config;
    config.notesDir = vault.path().string();
    EXPECT_EQ(resolve_vault_layout_mode(config, vault.path()),
              (EffectiveVaultLayout{VaultLayoutMode::PreserveExisting, DailyNoteFormat::Obsidian}));
    config.ui.vaultLayoutPreferences = {{config.notesDir, VaultLayoutMode::HalvoManaged, DailyNoteFormat::Halvo}};
    EXPECT_EQ(resolve_vault_layout_mode(config, vault.path()),
              (EffectiveVaultLayout{VaultLayoutMode::HalvoManaged, DailyNoteFormat::Halvo}));

    // An empty folder is the application's to lay out.
    TempDir empty;
    // Starting from a fresh configuration drops the stored preference, so the result comes from
    // the empty folder alone.
    config = HalvoConfig{};
    config.notesDir = empty.path().string();
    EXPECT_EQ(resolve_vault_layout_mode(config, empty.path()),
              (EffectiveVaultLayout{VaultLayoutMode::HalvoManaged, DailyNoteFormat::Halvo}));
}

TEST(FindLayoutPreference, FirstExactMatch) {
    const std::vector<VaultLayoutPreference> preferences = {
        {"/a", VaultLayoutMode::HalvoManaged, DailyNoteFormat::Auto},
        {"/b", VaultLayoutMode::PreserveExisting, DailyNoteFormat::Logseq},
        {"/b", VaultLayoutMode::HalvoManaged, DailyNoteFormat::Halvo},
    };
    // Fatal, because the next line dereferences the result. Two entries share "/b", and their
    // formats tell which was returned: Logseq belongs to the first.
    ASSERT_TRUE(find_layout_preference(preferences, "/b"));
    EXPECT_EQ(find_layout_preference(preferences, "/b")->dailyNoteFormat, DailyNoteFormat::Logseq);
    // Neither a trailing slash nor a difference in case is smoothed over.
    EXPECT_FALSE(find_layout_preference(preferences, "/b/"));
    EXPECT_FALSE(find_layout_preference(preferences, "/A"));
}

}  // namespace
}  // namespace halvo
