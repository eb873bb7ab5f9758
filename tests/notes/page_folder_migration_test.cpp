// The page-folder migration on a real vault and index database.
#include "notes/page_folder_migration.h"

#include <gtest/gtest.h>

#include "core/note_files.h"
#include "notes/notes_fixture.h"
#include "parser/blocks.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Starts each test in the managed layout; a test that needs another calls use_layout() first.
// status() only plans and run() moves files, and both flatten the outcome to one string, JSON or
// "error: ...", so a test can compare counts, conflicts and failures in a single line.
class PageFolderMigrationTest : public NotesFixture {
protected:
    PageFolderMigrationTest() { use_layout(VaultLayoutOwnership::HalvoManaged); }
    // The hook outlives the fixture, so it is cleared here, or one test's hook would run in the
    // next.
    ~PageFolderMigrationTest() override { set_note_placement_hook(nullptr); }
    void use_layout(VaultLayoutOwnership mode) {
        (void)m_state->config.with([&](HalvoConfig& config) {
            config.ui.vaultLayoutPreferences = {VaultLayoutPreference{config.notesDir, mode, DailyNoteFormat::Auto}};
        });
    }
    // The note's bytes without the block ids the managed layout's synchronisation adds.
    std::string plain(std::string_view relative) { return remove_all_id_comments(text(relative)); }
    std::string status() {
        auto plan = plan_vault_page_folder_migration(*m_state);
        return plan.ok() ? to_json(plan.value()).dump() : "error: " + plan.error().message();
    }
    std::string run() {
        auto result = run_page_folder_migration(*m_state);
        return result.ok() ? to_json(result.value()).dump() : "error: " + result.error().message();
    }
};

// The target is worked out from the file name and type alone; the folder a note sits in has no
// say. The type becomes a lower-case, hyphenated folder while the file name keeps its case:
// x/Plan.md of type "Big Project" goes to notes/big-project/Plan.md. A note of type tasks goes to
// the vault root instead.
TEST(PageFolderTarget, ByType) {
    const struct {
        const char* relative;
        std::optional<std::string> type;
        const char* expected;
    } cases[] = {
        {"projects/idea.md", std::nullopt, "notes/idea.md"},
        {"meeting.md", "meeting", "notes/meeting/meeting.md"},
        {"x/Plan.md", "Big Project", "notes/big-project/Plan.md"},
        {"tasks.md", "tasks", "tasks.md"},
        {"notes/tasks.md", "tasks", "tasks.md"},
        {"j.md", "Journal", "error: daily notes do not use notes/"},
        {"j.md", "DAILY-NOTE", "error: daily notes do not use notes/"},
        {"", std::nullopt, "error: note is missing a filename"},
        {"folder/", "meeting", "error: note is missing a filename"},
    };
    for (const auto& c : cases) {
        // Both an empty relative path and "folder/" give a path ending in a slash, whose
        // filename() is empty; those are the two "missing a filename" rows.
        PageNote note{fs::path("/v") / c.relative, c.relative, c.type};
        auto target = page_folder_target(note);
        EXPECT_EQ(target.ok() ? target.value().string() : "error: " + target.error().message(), c.expected)
            << c.relative;
    }
    // There is an action to offer only when the flag is true; otherwise the payload is absent, not
    // an empty object.
    EXPECT_EQ(page_folder_migration_action_payload(false), std::nullopt);
    EXPECT_EQ(page_folder_migration_action_payload(true)->dump(), R"({"kind":"run_page_folder_migration"})");
}

// Three notes can move (idea, meeting, untyped-blank) and five conflict. The rest are left out of
// both counts: tasks.md is already at its target, and daily notes, the lower-case journal type and
// the special folders are not candidates.
TEST_F(PageFolderMigrationTest, PlanAndRunOnAMixedVault) {
    write("projects/idea.md", "idea\n");
    write("meeting.md", "---\ntype: meeting\n---\n\nagenda\n");
    write("tasks.md", "---\ntype: tasks\n---\n\n- [ ] one\n");
    write("a/x.md", "ax\n");
    write("b/x.md", "bx\n");
    // Already in its place, yet it is reported as a conflict, because c/y.md would land on the
    // same path.
    write("notes/y.md", "already here\n");
    write("c/y.md", "cy\n");
    write("z.md", "zed\n");
    fs::create_directories(note("notes/z.md"));  // a folder takes z's place
    write("daily/2024/01/2024-01-01.md", "day\n");
    write("log/j.md", "---\ntype: journal\n---\n\nj\n");
    for (const char* skipped : {".halvo/h.md", "_templates/t.md", ".trash/old.md", "assets/a.md", "_halvo/s.md"})
        write(skipped, "skip\n");
    // A type of spaces counts as no type, so this note goes straight into notes/.
    write("untyped-blank.md", "---\ntype: \"  \"\n---\n\nblank type\n");

    const std::string occupied = "canonical note path is already occupied";
    const std::string shared = "multiple notes would migrate to the same canonical note path";
    // Conflicts are listed in path order, and every note that shares a target is named, not just
    // the later ones. A target wanted by one note but held by something else, as for z.md, gets
    // the other reason.
    const std::string conflicts = R"([{"path":"a/x.md","reason":")" + shared + R"(","targetPath":"notes/x.md"},)"
                                  R"({"path":"b/x.md","reason":")" + shared + R"(","targetPath":"notes/x.md"},)"
                                  R"({"path":"c/y.md","reason":")" + shared + R"(","targetPath":"notes/y.md"},)"
                                  R"({"path":"notes/y.md","reason":")" + shared + R"(","targetPath":"notes/y.md"},)"
                                  R"({"path":"z.md","reason":")" + occupied + R"(","targetPath":"notes/z.md"}])";
    EXPECT_EQ(status(), R"({"eligibleCount":3,"conflictCount":5,"conflicts":)" + conflicts + "}");
    // The run reports the same conflicts as the plan and moves the three others in spite of them.
    EXPECT_EQ(run(), R"({"migratedCount":3,"skippedCount":5,"conflicts":)" + conflicts + "}");

    EXPECT_EQ(plain("notes/idea.md"), "idea\n");
    EXPECT_EQ(plain("notes/meeting/meeting.md"), "---\ntype: meeting\n---\n\nagenda\n");
    EXPECT_EQ(plain("notes/untyped-blank.md"), "---\ntype: \"  \"\n---\n\nblank type\n");
    EXPECT_FALSE(fs::exists(note("projects/idea.md")));
    for (const char* stays : {"tasks.md", "a/x.md", "b/x.md", "notes/y.md", "c/y.md", "z.md",
                              "daily/2024/01/2024-01-01.md", "log/j.md", ".halvo/h.md", "_templates/t.md"})
        EXPECT_TRUE(fs::exists(note(stays))) << stays;
    EXPECT_FALSE(page_id_of("notes/idea.md").empty());  // the index followed
    // Nothing is left to move, while the conflicts stay until someone resolves them, so repeating
    // the migration changes nothing.
    EXPECT_EQ(status(), R"({"eligibleCount":0,"conflictCount":5,"conflicts":)" + conflicts + "}");
}

// The layout choice governs only what the status offers: with a preserved layout it counts
// nothing, but a run that is asked for still moves the note.
TEST_F(PageFolderMigrationTest, PreservedLayoutStatusIsEmptyButTheRunMoves) {
    use_layout(VaultLayoutOwnership::PreserveExisting);
    write("projects/idea.md", "idea\n");
    EXPECT_EQ(status(), R"({"eligibleCount":0,"conflictCount":0,"conflicts":[]})");
    EXPECT_EQ(run(), R"({"migratedCount":1,"skippedCount":0,"conflicts":[]})");
    EXPECT_EQ(plain("notes/idea.md"), "idea\n");
}

// A file named tasks.md without the tasks type is an ordinary note and goes to notes/tasks.md. The
// type "Journal" with a capital is left out of the status but fails the run, unlike the lower-case
// "journal" of the mixed vault, which is passed over.
TEST_F(PageFolderMigrationTest, UntypedTasksNoteAndCapitalJournal) {
    write("tasks.md", "- [ ] one\n");
    write("a.md", "a\n");
    write("z/Journal.md", "---\ntype: Journal\n---\n\nj\n");
    EXPECT_EQ(status(), R"({"eligibleCount":2,"conflictCount":0,"conflicts":[]})");
    // The walk reaches a.md and tasks.md before z/: both move, then the run stops.
    EXPECT_EQ(run(), "error: daily notes do not use notes/");
    // The error does not undo the moves made before it.
    EXPECT_EQ(plain("notes/tasks.md"), "- [ ] one\n");
    EXPECT_EQ(plain("notes/a.md"), "a\n");
    EXPECT_TRUE(fs::exists(note("z/Journal.md")));
}

// A note that is not UTF-8 failed the status and the run as a whole: it is now left out, named
// in the plan, and stays where it is while the others move.
TEST_F(PageFolderMigrationTest, UnreadableNoteIsLeftWhereItIs) {
    write("ok.md", "fine\n");
    // A lone 0xE9 byte begins a multi-byte sequence that never completes, so the file is not valid
    // UTF-8.
    write("bad.md", "caf\xE9\n");
    EXPECT_EQ(status(), R"({"eligibleCount":1,"conflictCount":0,"conflicts":[]})");
    ASSERT_OK_AND_ASSIGN(auto plan, plan_vault_page_folder_migration(*m_state));
    // The unreadable note shows up only in the plan's skipped list; the JSON of the status does
    // not mention it.
    ASSERT_EQ(plan.skipped.size(), 1u);
    EXPECT_EQ(plan.skipped[0].error.to_string(),
              "reading " + note("bad.md").string() + ": stream did not contain valid UTF-8");
    // skippedCount is 0 here because the unreadable note is not counted in it; in these tests that
    // count matches the listed conflicts.
    EXPECT_EQ(run(), R"({"migratedCount":1,"skippedCount":0,"conflicts":[]})");
    EXPECT_EQ(text("bad.md"), "caf\xE9\n");
    EXPECT_TRUE(fs::exists(note("notes/ok.md")));
}

TEST_F(PageFolderMigrationTest, ATargetTakenAfterThePlanIsKeptAndReported) {
    write("p/one.md", "one\n");
    write("p/two.md", "two\n");
    // The hook gets the target path before the note is placed there, so writing the file here
    // imitates another program taking the name between planning and moving.
    set_note_placement_hook([&](const fs::path& target) {
        if (target.filename() == "one.md") write_file(target, "appeared meanwhile\n");
    });
    EXPECT_EQ(run(), R"({"migratedCount":1,"skippedCount":1,"conflicts":[)"
                     R"({"path":"p/one.md","reason":"canonical note path is already occupied","targetPath":"notes/one.md"}]})");
    // The newcomer keeps its bytes and the source stays put; a move that replaced its target would
    // lose one of the two. The second note still moves.
    EXPECT_EQ(plain("notes/one.md"), "appeared meanwhile\n");
    EXPECT_EQ(plain("p/one.md"), "one\n");
    EXPECT_EQ(plain("notes/two.md"), "two\n");
}

// A linked folder and a linked file both lead out of the vault. Neither is counted or moved, so
// only own.md is eligible and the files outside keep their place and bytes.
TEST_F(PageFolderMigrationTest, NotesInALinkedFolderStayInTheirRealFolder) {
    const fs::path outside = m_temp / "elsewhere";
    write_file(outside / "shared.md", "shared\n");
    write_file(m_temp / "other.md", "other\n");
    fs::create_directory_symlink(outside, note("linked"));
    fs::create_symlink(m_temp / "other.md", note("alias.md"));
    write("own.md", "own\n");
    EXPECT_EQ(status(), R"({"eligibleCount":1,"conflictCount":0,"conflicts":[]})");
    EXPECT_EQ(run(), R"({"migratedCount":1,"skippedCount":0,"conflicts":[]})");
    EXPECT_EQ(read_file(outside / "shared.md"), "shared\n");
    EXPECT_EQ(read_file(m_temp / "other.md"), "other\n");
    // The link itself must survive too, not just the file it points to.
    EXPECT_TRUE(fs::is_symlink(note("alias.md")));
    EXPECT_FALSE(fs::exists(note("notes/shared.md")));
    EXPECT_EQ(plain("notes/own.md"), "own\n");
}

}  // namespace
}  // namespace halvo::testing
