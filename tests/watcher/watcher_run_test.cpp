// One watcher run against a real index database and vault folder.
#include "watcher/watcher_run.h"

#include <gtest/gtest.h>

#include "watcher/watcher_test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Changes that name only these notes; `rescan` is left at its default, and a path given twice
// counts once.
PendingChanges notes(std::initializer_list<fs::path> paths) {
    PendingChanges changes;
    changes.notes = paths;
    return changes;
}

TEST(WatcherRunTest, TheSynchronisationsOwnWriteBacksDoNotRunItAgain) {
    WatchedApp app(TestLayout::Managed);
    const fs::path note = app.note("idea.md");
    write_file(note, "# Idea\n\nFirst paragraph.\n\n- item\n");
    // Kept to show below that the run itself altered the file.
    const std::string written = read_file(note);

    EXPECT_EQ(run_watcher_sync(app.state, *app.emitter, app.vault(), notes({note})), WatcherRunOutcome::Synced);
    EXPECT_NE(read_file(note), written) << "ids were written back";
    EXPECT_EQ(app.indexed_files(), std::vector<std::string>{"vault/idea.md"});
    EXPECT_EQ(app.emitter->count("notes_changed null"), 1u);

    // The write-back's own events.
    EXPECT_EQ(run_watcher_sync(app.state, *app.emitter, app.vault(), notes({note})), WatcherRunOutcome::Unchanged);
    // A run that finds nothing new sends no event, so the count stays at one.
    EXPECT_EQ(app.emitter->count("notes_changed null"), 1u);

    // Appends to the file as it now stands, ids included, so the added text is the only difference
    // from what was last synchronised.
    write_file(note, read_file(note) + "\nMore.\n");
    EXPECT_EQ(run_watcher_sync(app.state, *app.emitter, app.vault(), notes({note})), WatcherRunOutcome::Synced);
    PendingChanges rescan;
    rescan.rescan = true;
    EXPECT_EQ(run_watcher_sync(app.state, *app.emitter, app.vault(), rescan), WatcherRunOutcome::Synced)
        << "a rescan always runs";
    // One event each for the first run, the edit and the rescan; the unchanged run added none.
    EXPECT_EQ(app.emitter->count("notes_changed null"), 3u);
}

TEST(WatcherRunTest, AFolderThatIsNoLongerTheVaultIsNeverSynchronised) {
    WatchedApp app(TestLayout::PreserveExisting);
    const fs::path old_vault = app.temp / "old-vault";
    // The old folder exists and holds a note, so the refusal below cannot come from a missing or
    // empty folder.
    write_file(old_vault / "old.md", "# Old\n");
    write_file(app.note("current.md"), "# Current\n");
    PendingChanges rescan;
    rescan.rescan = true;

    EXPECT_EQ(run_watcher_sync(app.state, *app.emitter, old_vault, rescan), WatcherRunOutcome::NotInForce);
    EXPECT_TRUE(app.indexed_files().empty());
    EXPECT_EQ(app.emitter->count("notes_changed null"), 0u);

    // The same rescan succeeds on the configured vault, so the folder alone made the difference.
    EXPECT_EQ(run_watcher_sync(app.state, *app.emitter, app.vault(), rescan), WatcherRunOutcome::Synced);
    EXPECT_EQ(app.indexed_files(), std::vector<std::string>{"vault/current.md"});
}

TEST(WatcherRunTest, WithoutADatabaseTheUiIsStillTold) {
    WatchedApp app(TestLayout::PreserveExisting);
    // Puts a default-constructed connection in place of the app's database, which the run then
    // reports as `NoDatabase`.
    ASSERT_OK(app.state->db.replace(DbConnection{}));
    write_file(app.note("a.md"), "# A\n");
    EXPECT_EQ(run_watcher_sync(app.state, *app.emitter, app.vault(), notes({app.note("a.md")})),
              WatcherRunOutcome::NoDatabase);
    // Compares the whole list, so exactly one event was sent and nothing else; a run refused as
    // `NotInForce` sends no such event.
    EXPECT_EQ(app.emitter->events.items(), std::vector<std::string>{"notes_changed null"});
}

}  // namespace
}  // namespace halvo::testing
