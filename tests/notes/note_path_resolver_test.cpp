// Where notes go, over real vault folders in both layouts.
#include "notes/note_path_resolver.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "notes/note_file_names.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Runs resolve_note_path against a real temporary vault and compares the answer as a path relative
// to that vault. A test first picks the layout, through the marker folder, a stored preference or
// files left for detection, then creates the files that make names taken, and only then asks. A
// Request carries the arguments of one call; the fixture turns it into paths and views and
// flattens success or failure into one string, so that tables can hold both.
struct Request {
    // The defaults let a table entry stop after the last argument it needs, and {} in the middle
    // leaves that argument unset.
    Request(std::string title, std::optional<std::string> type = {}, std::optional<std::string> current = {},
            std::optional<std::string> preferred = {})
        : title(std::move(title)), type(std::move(type)), current(std::move(current)),
          preferred(std::move(preferred)) {}
    std::string title;
    std::optional<std::string> type;
    std::optional<std::string> current;  // relative to the vault unless it begins with "/"
    std::optional<std::string> preferred;
};

class NotePathTest : public ::testing::Test {
protected:
    // A managed vault: the "notes" marker folder and no stored preference.
    void managed() { fs::create_directories(vault / "notes"); }
    // Replaces the whole preference list, so a test may call it again to switch formats. The entry
    // must carry the same notesDir as the config to apply to this vault.
    void preserved(DailyNoteFormat format) {
        config.ui.vaultLayoutPreferences = {{config.notesDir, VaultLayoutOwnership::PreserveExisting, format}};
    }
    void touch(const std::string& relative) { write_file(vault / relative, "x"); }

    Result<fs::path> resolve(const Request& r) {
        std::optional<fs::path> current;
        // The path is passed on as written, without normalising, so cases can offer doubled
        // slashes, dot-dot parts and files outside the vault.
        if (r.current) current = r.current->starts_with("/") ? fs::path(*r.current) : vault / *r.current;
        // The views point into the request, which outlives the call.
        auto view = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        return resolve_note_path(config, vault.path(), r.title, view(r.type), current, view(r.preferred));
    }
    // The resolved path relative to the vault, or "error: " and the message.
    std::string where(const Request& r) {
        auto result = resolve(r);
        if (!result.ok()) return "error: " + result.error().message();
        // Purely lexical, so links in the result are not followed: a note kept at
        // "escape/linked.md" shows under that path and not under the link's target.
        return result->lexically_relative(vault.path()).string();
    }

    TempDir vault;
    // Must stay declared after the vault, since members are initialised in declaration order and
    // this reads the vault's path.
    HalvoConfig config = [this] {
        HalvoConfig c;
        c.notesDir = vault.path().string();
        return c;
    }();
};

TEST_F(NotePathTest, ManagedLayout) {
    managed();
    touch("notes/taken.md");
    // On a case-sensitive file system "mixed-case.md" would not exist beside this file, so the
    // cases below need a comparison that ignores case.
    touch("notes/Mixed-Case.md");
    touch("notes/meeting/standup.md");
    touch("tasks.md");
    struct Case {
        const char* name;
        Request request;
        const char* want;
    };
    // A note's own current file does not count as taken. "Daily-Note" fails because the folder
    // lookup treats it as daily and gives no folder, while the exact daily check does not match
    // it. A daily title that is no date goes to the vault root, not to notes/, unless the note
    // already has a path. A preferred name is trimmed but keeps its case.
    const Case cases[] = {
        {"untyped", {"  Hello World  "}, "notes/hello-world.md"},
        {"taken name gets a number", {"Taken"}, "notes/taken-2.md"},
        {"name differing only by case is taken", {"mixed case"}, "notes/mixed-case-2.md"},
        {"own file may change case", {"mixed case", {}, "notes/Mixed-Case.md"}, "notes/mixed-case.md"},
        {"current path kept although it exists", {"Taken", {}, "notes/taken.md"}, "notes/taken.md"},
        {"current path compared as a path", {"Taken", {}, "notes//taken.md"}, "notes/taken.md"},
        {"typed", {"Standup", "Meeting"}, "notes/meeting/standup-2.md"},
        {"tasks at the root", {"Tasks", "tasks"}, "tasks-2.md"},
        {"preferred name", {"Ignored", {}, {}, "  Custom.md "}, "notes/Custom.md"},
        {"blank preferred name", {"Fallback", {}, {}, "   "}, "notes/fallback.md"},
        {"daily kind only after lower-casing", {"2024-05-17", "Daily-Note"},
         "error: unable to resolve note file path"},
        {"daily by date", {" 2024-05-17 ", "daily-note"}, "daily/2024/05/2024-05-17.md"},
        {"daily not a date", {"Monday", "daily"}, "monday.md"},
        {"daily not a date keeps its file", {"Monday", "journal", "old/place.md"}, "old/place.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(where(c.request), c.want);
    }
}

// The order is the dated folder, then the plain name at the root, then numbered names at the root;
// the dated folder itself gets no numbered names.
TEST_F(NotePathTest, ManagedDailyFallsBackToTheRootWhenItsPlaceIsTaken) {
    managed();
    touch("daily/2024/05/2024-05-17.md");
    EXPECT_EQ(where({"2024-05-17", "daily-note"}), "2024-05-17.md");
    touch("2024-05-17.md");
    EXPECT_EQ(where({"2024-05-17", "daily-note"}), "2024-05-17-2.md");
    // The note that sits at its canonical place keeps it.
    EXPECT_EQ(where({"2024-05-17", "daily-note", "daily/2024/05/2024-05-17.md"}),
              "daily/2024/05/2024-05-17.md");
}

// Unlike titles, which are cleaned, a preferred name is used as given or refused outright.
// Trimming comes first, so " .. " is refused as "..".
TEST_F(NotePathTest, UnsafePreferredNamesAreRefused) {
    managed();
    // The explicit length 6 keeps the NUL and what follows it; a plain literal would end at "a".
    const std::string refused[] = {"../evil.md", "a/b.md", "a\\b.md", std::string("a\0b.md", 6), ".", "..",
                                   " .. ", "/etc/passwd"};
    for (const auto& preferred : refused) {
        SCOPED_TRACE(preferred);
        EXPECT_EQ(where({"Title", {}, {}, preferred}), "error: invalid preferred file name");
    }
    // The check itself rejects an empty name, although the resolver treats a blank preferred name
    // as not given and uses the title.
    EXPECT_FALSE(is_safe_file_name(""));
    // Only "." and ".." themselves are refused, not every name that starts with dots.
    EXPECT_TRUE(is_safe_file_name("...md"));
}

TEST_F(NotePathTest, UnsafeTitlesStayInTheirFolder) {
    managed();
    struct Case {
        std::string title;
        std::string want;
    };
    // "../../outside" loses its slashes and then its leading dots. From the terminal sequence only
    // the control bytes go; "[0m" is ordinary text and stays.
    const Case cases[] = {
        {"..", "notes/untitled.md"},
        {"../../outside", "notes/outside.md"},
        {"a/b", "notes/ab.md"},
        {std::string("nul\0byte", 8), "notes/nulbyte.md"},
        {"bell\a\x1b[0m", "notes/bell[0m.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(where({c.title}), c.want);
    }
}

TEST_F(NotePathTest, LongTitlesGiveNamesTheFileSystemAccepts) {
    managed();
    const std::string title(300, 'x');
    ASSERT_OK_AND_ASSIGN(const fs::path first, resolve({title}));
    EXPECT_EQ(first.filename().native().size(), k_max_file_name_bytes);
    write_file(first, "x");  // would fail with "File name too long" past the limit
    ASSERT_TRUE(fs::exists(first));

    ASSERT_OK_AND_ASSIGN(const fs::path second, resolve({title}));
    // "-2.md" takes 5 bytes, so two more letters of the stem give way: 250 + 5 = 255.
    EXPECT_EQ(second.filename().native(), std::string(250, 'x') + "-2.md");
    write_file(second, "x");
    EXPECT_TRUE(fs::exists(second));
}

TEST_F(NotePathTest, GivesUpAfterAThousandCandidates) {
    managed();
    touch("notes/full.md");
    // With the plain name this makes 1000 taken candidates, the last being "full-1000.md".
    for (int n = 2; n <= 1000; ++n) touch("notes/full-" + std::to_string(n) + ".md");
    EXPECT_EQ(where({"Full"}), "error: unable to allocate unique markdown file path");
    // A daily note whose title is no date is placed at the root, so the same limit is checked
    // there with its own set of files.
    touch("full.md");
    for (int n = 2; n <= 1000; ++n) touch("full-" + std::to_string(n) + ".md");
    EXPECT_EQ(where({"Full", "daily"}), "error: unable to allocate unique markdown file path");
}

TEST_F(NotePathTest, PreservedLayoutDailyNotes) {
    preserved(DailyNoteFormat::Logseq);
    EXPECT_EQ(where({"2024-05-17", "daily-note"}), "journals/2024_05_17.md");
    touch("journals/2024_05_17.md");
    // In this layout a taken daily place is an error, where the managed layout would move on to
    // another name.
    EXPECT_EQ(where({"2024-05-17", "daily-note"}),
              "error: daily note already exists at journals/2024_05_17.md");
    // The extension is compared without regard to case, and the message names the path that was
    // wanted, not the file found.
    touch("journals/2024_05_18.MD");
    EXPECT_EQ(where({"2024-05-18", "journal"}),
              "error: daily note already exists at journals/2024_05_18.md");
    // The message quotes the title untrimmed, hence the two spaces after the colon.
    EXPECT_EQ(where({" May 17", "daily"}), "error: invalid daily note date:  May 17");
    // A current path is kept without looking at the title, even though no file exists there.
    EXPECT_EQ(where({"anything", "daily", "somewhere/odd.md"}), "somewhere/odd.md");

    preserved(DailyNoteFormat::Obsidian);
    EXPECT_EQ(where({"2024-05-19", "daily-note"}), "2024-05-19.md");
}

TEST_F(NotePathTest, PreservedLayoutKeepsNotesInTheirFolderInsideTheVault) {
    preserved(DailyNoteFormat::Auto);
    TempDir outside;
    fs::create_directories(vault / "notes" / "x");
    fs::create_directories(vault / "real");
    fs::create_directory_symlink(outside.path(), vault / "escape");
    fs::create_directory_symlink(vault / "real", vault / "inside-link");
    touch("real/kept.md");
    // This file makes "escape/linked.md" an existing note, which stays put, while "escape/old.md"
    // has no file and is placed at the root.
    write_file(outside / "linked.md", "x");
    // The target is relative to the link's own folder, so from notes/x it leads to real/kept.md in
    // the vault.
    fs::create_symlink("../../real/kept.md", vault / "notes" / "x" / "link.md");
    struct Case {
        const char* name;
        Request request;
        const char* want;
    };
    const std::string outside_file = (outside / "old.md").string();
    // Begins with the vault's path as text but leads to its parent folder, so comparing prefixes
    // alone would take it for a path inside.
    const std::string dotted_escape = (vault / "notes" / ".." / ".." / "old.md").string();
    // The folder comes from the current path when that lies in the vault, and otherwise is the
    // root; the type does not change it. "/" has no usable parent and also ends at the root.
    const Case cases[] = {
        {"new note at the root", {"New Idea"}, "new-idea.md"},
        {"stays in its folder", {"Renamed", {}, "notes/x/old.md"}, "notes/x/renamed.md"},
        {"typed note stays too", {"Renamed", "meeting", "notes/x/old.md"}, "notes/x/renamed.md"},
        {"current file outside the vault", {"Moved", {}, outside_file}, "moved.md"},
        {"dot-dot leads outside", {"Moved", {}, dotted_escape}, "moved.md"},
        {"linked folder that leads outside, no file there", {"Moved", {}, "escape/old.md"}, "moved.md"},
        // A note reached through a link is never moved: not out of the folder the link leads to,
        // not the link itself.
        {"note in a linked folder that leads outside stays", {"Moved", "meeting", "escape/linked.md"},
         "escape/linked.md"},
        {"note that is a link stays", {"Renamed", {}, "notes/x/link.md"}, "notes/x/link.md"},
        {"linked folder inside the vault keeps its path", {"Kept", {}, "inside-link/kept.md"},
         "inside-link/kept.md"},
        {"no parent", {"Loose", {}, "/"}, "loose.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(where(c.request), c.want);
    }
}

// Neither the marker folder nor a preference is set, so the files alone decide. The typed note
// lands at the root instead of notes/meeting, which shows that the preserved layout was chosen.
TEST_F(NotePathTest, LayoutFollowsDetectionWithoutAPreference) {
    touch(".obsidian/app.json");
    touch("2024-05-16.md");
    EXPECT_EQ(where({"2024-05-17", "daily-note"}), "2024-05-17.md");
    EXPECT_EQ(where({"Idea", "meeting"}), "idea.md");
}

}  // namespace
}  // namespace halvo
