// The application's watcher end to end: real inotify, real synchronisation, real index. After
// each kind of change on disk the index must end equal to a fresh synchronisation of the vault.
#include "watcher/watcher_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "core/unique_fd.h"

#include "watcher/inotify_watcher.h"
#include "watcher/vault_watcher.h"
#include "watcher/watcher_run.h"
#include "sync/sync_fixture.h"
#include "watcher/watcher_test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string note_text(int n, int version = 0) {
    return "---\ntitle: Note " + std::to_string(n) + "\n---\n\n# Heading " + std::to_string(n) + "\n\nVersion " +
           std::to_string(version) + " links [[Note " + std::to_string((n + 1) % 7) + "]] #tag" +
           std::to_string(n % 3) + "\n\n- [ ] task " + std::to_string(n) + "\n";
}

// Writes to a temporary name and renames over the target, as editors and version control do.
void replace_file(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
    write_file(temporary, text);
    fs::rename(temporary, path);
}

class WatcherServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 0; n < 6; ++n) write_file(app.note("n" + std::to_string(n) + ".md"), note_text(n));
        ASSERT_OK(service.watch(app.vault()));
        // The index holds no note yet: the first change brings the whole vault in.
        write_file(app.note("start.md"), "# Start\n");
        ASSERT_TRUE(app.wait_until_in_step());
    }

    WatchedApp app{TestLayout::PreserveExisting};
    WatcherService service{app.app};
};

TEST_F(WatcherServiceTest, WriteRenameAndDelete) {
    write_file(app.note("a.md"), note_text(10));
    ASSERT_TRUE(app.wait_until_in_step()) << "written";
    fs::rename(app.note("a.md"), app.note("b.md"));
    ASSERT_TRUE(app.wait_until_in_step()) << "renamed";
    fs::remove(app.note("b.md"));
    ASSERT_TRUE(app.wait_until_in_step()) << "deleted";
    write_file(app.note("n1.md"), note_text(1, 1));
    ASSERT_TRUE(app.wait_until_in_step()) << "edited";
}

TEST_F(WatcherServiceTest, ANewSubfolderWithANote) {
    write_file(app.note("projects/2024/plan.md"), note_text(20));
    ASSERT_TRUE(app.wait_until_in_step());
    write_file(app.note("projects/2024/more.md"), note_text(21));
    ASSERT_TRUE(app.wait_until_in_step());
    fs::rename(app.note("projects"), app.temp / "moved-out");
    ASSERT_TRUE(app.wait_until_in_step()) << "a folder moved out of the vault";
}

TEST_F(WatcherServiceTest, ABurstOfTwoHundredWrites) {
    for (int i = 0; i < 200; ++i) write_file(app.note("burst" + std::to_string(i % 20) + ".md"), note_text(i % 20, i));
    ASSERT_TRUE(app.wait_until_in_step());
    EXPECT_EQ(app.indexed_files().size(), 6u + 1u + 20u);
}

TEST_F(WatcherServiceTest, ACheckoutReplacingManyFiles) {
    for (int n = 0; n < 40; ++n) write_file(app.note("docs/d" + std::to_string(n) + ".md"), note_text(n));
    ASSERT_TRUE(app.wait_until_in_step());

    for (int n = 0; n < 40; n += 2) replace_file(app.note("docs/d" + std::to_string(n) + ".md"), note_text(n, 2));
    for (int n = 1; n < 40; n += 4) fs::remove(app.note("docs/d" + std::to_string(n) + ".md"));
    for (int n = 0; n < 10; ++n) replace_file(app.note("docs/new" + std::to_string(n) + ".md"), note_text(n, 3));
    fs::create_directories(app.note("docs/sub"));
    replace_file(app.note("docs/sub/nested.md"), note_text(5, 4));
    fs::remove(app.note("n0.md"));
    ASSERT_TRUE(app.wait_until_in_step());
}

TEST(WatcherServiceRetargetTest, TheNotesFolderHookMovesTheWatcherAndStartsOneWhenNoneRuns) {
    WatchedApp app(TestLayout::PreserveExisting);
    auto service = install_vault_watcher(app.app);
    ASSERT_TRUE(app.app->hooks().notes_dir_changed);
    ASSERT_FALSE(service->watched_folder());

    app.app->hooks().notes_dir_changed(app.vault());
    EXPECT_EQ(service->watched_folder(), app.vault()) << "started when none ran";
    write_file(app.note("first.md"), "# First\n");
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files() == std::vector<std::string>{"vault/first.md"}; }));

    const fs::path other = app.temp / "other";
    write_file(other / "second.md", "# Second\n");
    HalvoConfig moved = app.config();
    moved.notesDir = other.string();
    ASSERT_OK(app.state->config.replace(moved));
    app.app->hooks().notes_dir_changed(other);
    EXPECT_EQ(service->watched_folder(), other);

    write_file(other / "third.md", "# Third\n");
    const std::vector<std::string> other_notes = {"other/second.md", "other/third.md"};
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files() == other_notes; }));
    // The old folder is no longer watched: a change there (ordered before the marker) changes nothing.
    write_file(app.note("late.md"), "# Late\n");
    write_file(other / "marker.md", "# Marker\n");
    const std::vector<std::string> with_marker = {"other/marker.md", "other/second.md", "other/third.md"};
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files() == with_marker; }));
    service->stop();
    EXPECT_FALSE(service->watched_folder());
}

// One index serves every vault. Moving to another folder, or starting on one while the index holds
// another folder's notes, must bring the index to that folder alone at once: left on the old vault
// until some file changed, the sidebar showed the old notes and a save of one moved its file into
// the new vault.
TEST(WatcherServiceRetargetTest, MovingOrStartingOverAnotherVaultsIndexSyncsWithoutAnyFileEvent) {
    WatchedApp app(TestLayout::PreserveExisting);
    write_file(app.note("a1.md"), "# A one\n");
    write_file(app.note("sub/a2.md"), "# A two\n");
    const fs::path other = app.temp / "other";
    write_file(other / "b1.md", "# B one\n");
    const std::vector<std::string> vault_notes = {"vault/a1.md", "vault/sub/a2.md"};
    const std::vector<std::string> other_notes = {"other/b1.md"};
    const auto notes_changed = [&] { return app.emitter->count("notes_changed null"); };
    const auto choose = [&](const fs::path& folder) {
        HalvoConfig config = app.config();
        config.notesDir = folder.string();
        ASSERT_OK(app.state->config.replace(config));
    };

    // An index with no note yet (a first set-up synchronises by itself): the first event brings
    // the whole vault in.
    auto service = install_vault_watcher(app.app);
    app.app->hooks().notes_dir_changed(app.vault());
    write_file(app.note("a0.md"), "# A zero\n");
    fs::remove(app.note("a0.md"));
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files() == vault_notes; }));

    size_t before = notes_changed();
    choose(other);
    app.app->hooks().notes_dir_changed(other);
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files() == other_notes; })) << "moved";
    // The event follows the index's commit, so it may come a moment after the rows.
    EXPECT_TRUE(app.wait_for([&] { return notes_changed() > before; }));
    service->stop();

    // A restart on the first vault, the index still on the other.
    before = notes_changed();
    choose(app.vault());
    WatcherService restarted(app.app);
    start_vault_watcher(restarted, app.vault());
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files() == vault_notes; })) << "restarted";
    EXPECT_TRUE(app.wait_for([&] { return notes_changed() > before; }));
}

// A vault configured by hand, or left by an earlier install, over an index with no note yet: the
// start brings the whole vault in without waiting for a file to change, else the sidebar stays empty.
TEST(WatcherServiceStartTest, AStartOverAnEmptyIndexIndexesTheConfiguredVaultAtOnce) {
    WatchedApp app(TestLayout::PreserveExisting);
    write_file(app.note("a1.md"), "# A one\n");
    write_file(app.note("sub/a2.md"), "# A two\n");
    ASSERT_TRUE(app.indexed_files().empty());
    WatcherService service(app.app);
    start_vault_watcher(service, app.vault(), FirstRun::AtOnce);
    // The page hears of it, so the sidebar refreshes.
    ASSERT_TRUE(app.wait_for([&] {
        return app.indexed_files() == std::vector<std::string>{"vault/a1.md", "vault/sub/a2.md"} &&
               app.emitter->count("notes_changed null") == 1u;
    }));
}

TEST(WatcherServiceStartTest, AMissingFolderCannotBeWatched) {
    WatchedApp app(TestLayout::PreserveExisting);
    WatcherService service(app.app);
    auto watched = service.watch(app.temp / "missing");
    ASSERT_FALSE(watched.ok());
    EXPECT_EQ(watched.error().message(), "watching " + (app.temp / "missing").string());
    EXPECT_FALSE(service.watched_folder());
}

// A folder that comes to be reached through a link of the vault, however it gets there, is watched
// as any linked folder is: what is later written, edited and removed in it reaches the index. A
// link that led nowhere when the watcher last looked was never looked at again, so such a folder
// was indexed once, by the rescan its move asked for, and then left out of step.
TEST(WatcherLinkTargetTest, AFolderArrivingWhereALinkLeadsIsWatched) {
    using Step = std::function<void(const fs::path& vault, const fs::path& outside)>;
    struct Case {
        const char* name;  // the case's folder in the vault and outside it
        Step before_start;
        std::vector<Step> steps;  // each awaited before the next
    };
    const auto link = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(target, at);
    };
    const auto vault_folder = [](const fs::path& vault, const fs::path&) { write_file(vault / "D/sub/s1.md", "# S one\n"); };
    const Case cases[] = {
        {"moved-out",
         [&](const fs::path& vault, const fs::path& outside) {
             vault_folder(vault, outside);
             link(outside / "target", vault / "E/lnk");
         },
         {[](const fs::path& vault, const fs::path& outside) { fs::rename(vault / "D/sub", outside / "target"); }}},
        {"moved-between-outside-folders",
         [&](const fs::path& vault, const fs::path& outside) {
             write_file(outside / "from/sub/s1.md", "# S one\n");
             link(outside / "target", vault / "E/lnk");
             link(outside / "from", vault / "L");
         },
         {[](const fs::path&, const fs::path& outside) { fs::rename(outside / "from/sub", outside / "target"); }}},
        {"its-folder-deleted-first",
         [&](const fs::path& vault, const fs::path& outside) {
             vault_folder(vault, outside);
             write_file(outside / "target/t.md", "# T\n");
             link(outside / "target", vault / "E/lnk");
         },
         {[](const fs::path&, const fs::path& outside) { fs::remove_all(outside / "target"); },
          [](const fs::path& vault, const fs::path& outside) { fs::rename(vault / "D/sub", outside / "target"); }}},
        {"link-made-after-the-start",
         vault_folder,
         {[&](const fs::path& vault, const fs::path& outside) { link(outside / "target", vault / "E/lnk"); },
          [](const fs::path& vault, const fs::path& outside) { fs::rename(vault / "D/sub", outside / "target"); }}},
    };
    WatchedApp app(TestLayout::PreserveExisting);
    const auto vault_of = [&](const Case& c) { return app.vault() / c.name; };
    const auto outside_of = [&](const Case& c) { return app.temp / "outside" / c.name; };
    for (const Case& c : cases) {
        fs::create_directories(outside_of(c));
        c.before_start(vault_of(c), outside_of(c));
    }
    // Runs close together: every step waits for one.
    WatcherService service(app.app, steady_watch_clock(), 10ms);
    start_vault_watcher(service, app.vault(), FirstRun::AtOnce);
    ASSERT_TRUE(app.wait_until_in_step());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            step(vault_of(c), outside_of(c));
            ASSERT_TRUE(app.wait_until_in_step());
        }
        const fs::path target = outside_of(c) / "target";
        const std::string indexed = "vault/" + std::string(c.name) + "/E/lnk/";
        const auto holds = [&](const std::string& file) {
            const auto files = app.indexed_files();
            return std::find(files.begin(), files.end(), indexed + file) != files.end();
        };
        ASSERT_TRUE(holds("s1.md"));
        write_file(target / "s2.md", "# S two\n");
        EXPECT_TRUE(app.wait_until_in_step()) << "written";
        EXPECT_TRUE(holds("s2.md"));
        write_file(target / "s1.md", "# S one, edited\n");
        EXPECT_TRUE(app.wait_until_in_step()) << "edited";
        fs::remove(target / "s1.md");
        EXPECT_TRUE(app.wait_until_in_step()) << "removed";
        EXPECT_FALSE(holds("s1.md"));
    }
}

// A folder watched through a link, while it stood where the link leads, and then moved back into
// the vault: nothing watched sees it leave the link's target (that place is outside the vault),
// and its watch kept the link's path, so every note stood in the index twice.
TEST(WatcherLinkTargetTest, AFolderBackFromWhereALinkLeadsLeavesTheLinksPath) {
    WatchedApp app(TestLayout::PreserveExisting);
    const fs::path outside = app.temp / "outside";
    fs::create_directories(outside);
    fs::create_directories(app.note("Boxes"));
    write_file(app.note("Index.md"), "# Index\n");
    write_file(app.note("2024/trips/Dunes.md"), "# Dunes\n");
    fs::create_directory_symlink(outside / "attic", app.note("Boxes/attic"));
    WatcherService service(app.app, steady_watch_clock(), 10ms);
    start_vault_watcher(service, app.vault(), FirstRun::AtOnce);
    ASSERT_TRUE(app.wait_until_in_step());

    fs::rename(app.note("2024/trips"), outside / "attic");
    ASSERT_TRUE(app.wait_until_in_step()) << "moved to where the link leads";
    write_file(outside / "attic/Ferry.md", "# Ferry\n");
    ASSERT_TRUE(app.wait_until_in_step()) << "written there";
    fs::rename(outside / "attic", app.note("2024/trips"));
    ASSERT_TRUE(app.wait_until_in_step()) << "moved back";
    EXPECT_EQ(app.indexed_files(),
              (std::vector<std::string>{"vault/2024/trips/Dunes.md", "vault/2024/trips/Ferry.md", "vault/Index.md"}));
    write_file(app.note("2024/trips/Gulls.md"), "# Gulls\n");
    ASSERT_TRUE(app.wait_until_in_step()) << "written after";
}

// A link to a folder that holds the vault brings in nothing of the vault's own and loops over it
// (to `/`, the whole disk): never followed, whether it leads there at the start or comes to lead
// there later, when a departure has the watcher look at the links that led nowhere.
TEST(WatcherLinkTargetTest, ALinkToAFolderHoldingTheVaultIsNotFollowed) {
    WatchedApp app(TestLayout::PreserveExisting);
    const fs::path outside = app.temp / "outside";
    write_file(app.temp / "loose.md", "# Loose\n");
    write_file(outside / "other.md", "# Other\n");
    write_file(app.note("Index.md"), "# Index\n");
    write_file(app.note("leaving/l.md"), "# Leaving\n");
    fs::create_directory_symlink(app.temp.path(), app.note("parent"));
    fs::create_directory_symlink(app.vault(), app.note("self"));
    fs::create_directory_symlink(outside / "attic", app.note("attic"));
    WatcherService service(app.app, steady_watch_clock(), 10ms);
    start_vault_watcher(service, app.vault(), FirstRun::AtOnce);
    const std::vector<std::string> own = {"vault/Index.md", "vault/leaving/l.md"};
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files() == own; })) << "at the start";

    fs::create_directory_symlink(app.temp.path(), outside / "attic");
    fs::rename(app.note("leaving"), outside / "left");
    write_file(app.note("marker.md"), "# Marker\n");
    ASSERT_TRUE(app.wait_until_in_step()) << "after a departure";
    EXPECT_EQ(app.indexed_files(), (std::vector<std::string>{"vault/Index.md", "vault/marker.md"}));
}

// In the managed layout the first synchronisation writes ids into the note; the events of those
// writes must end in a run that finds nothing to do, and the UI hears of the change once.
TEST(WatcherWriteBackTest, IdWriteBacksEndWithoutAnotherSynchronisation) {
    WatchedApp app(TestLayout::Managed);
    Collector<WatcherRunOutcome> outcomes;
    VaultWatcher runs(
        [&](const PendingChanges& changes) {
            outcomes.add(run_watcher_sync(app.state, *app.emitter, app.vault(), changes));
        },
        steady_watch_clock());
    auto events = InotifyWatcher::start(app.vault(), [&](const Result<VaultFsEvent>& event) { runs.on_vault_fs_event(event); });
    ASSERT_TRUE(events.ok()) << events.error().to_string();

    const fs::path note = app.note("idea.md");
    const std::string written = "# Idea\n\nA paragraph.\n\n- a list item\n";
    write_file(note, written);
    ASSERT_TRUE(outcomes.wait_for([](const std::vector<WatcherRunOutcome>& all) {
        return std::find(all.begin(), all.end(), WatcherRunOutcome::Unchanged) != all.end();
    })) << "the write-back's events run and find nothing to do";
    events.value()->stop();
    runs.stop();

    EXPECT_NE(read_file(note), written) << "ids were written back";
    auto all = outcomes.items();
    EXPECT_EQ(std::count(all.begin(), all.end(), WatcherRunOutcome::Synced), 1);
    EXPECT_EQ(app.emitter->count("notes_changed null"), 1u);
    EXPECT_EQ(app.indexed_files(), std::vector<std::string>{"vault/idea.md"});
}

// An editor that saves by truncating the note and writing it again: a run in between would index
// the empty note and, in the managed layout, write its ids over the file the editor still fills,
// so that the editor's text went to a file no longer in the vault.
TEST(WatcherEmptySaveTest, ANoteTruncatedAndThenWrittenKeepsTheWritersText) {
    WatchedApp app(TestLayout::Managed);
    FakeWatchClock clock;
    Collector<WatcherRunOutcome> outcomes;
    VaultWatcher runs(
        [&](const PendingChanges& changes) {
            outcomes.add(run_watcher_sync(app.state, *app.emitter, app.vault(), changes));
        },
        clock);
    auto events = InotifyWatcher::start(app.vault(), [&](const Result<VaultFsEvent>& event) { runs.on_vault_fs_event(event); });
    ASSERT_TRUE(events.ok()) << events.error().to_string();
    const auto runs_done = [&](size_t n) {
        return outcomes.wait_for([n](const std::vector<WatcherRunOutcome>& all) { return all.size() >= n; });
    };

    const fs::path idea = app.note("idea.md");
    write_file(idea, "# Idea\n\nFirst text.\n");
    ASSERT_TRUE(runs_done(1));
    clock.advance(1600ms);
    ASSERT_TRUE(runs_done(2)) << "the id write-back's own run";
    // The window has passed: from here every change runs as soon as it is seen.
    clock.advance(1600ms);

    UniqueFd editor(::open(idea.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(editor);
    // inotify keeps order: once this note is in, the truncation has been seen too.
    write_file(app.note("other.md"), "# Other\n");
    ASSERT_TRUE(app.wait_for([&] {
        const auto files = app.indexed_files();
        return std::find(files.begin(), files.end(), "vault/other.md") != files.end();
    }));

    const std::string text = "# Idea\n\nSecond text.\n";
    ASSERT_EQ(::write(editor.get(), text.data(), text.size()), ssize_t(text.size()));
    editor.reset();
    clock.advance(1600ms);
    ASSERT_TRUE(app.wait_until_in_step());
    events.value()->stop();
    runs.stop();
    EXPECT_NE(read_file(idea).find("Second text."), std::string::npos) << read_file(idea);
    EXPECT_EQ(app.indexed_files(), (std::vector<std::string>{"vault/idea.md", "vault/other.md"}));
}

// A long note of many blocks with links, tags and tasks: its rows land all over the index.
std::string long_note_text(int n) {
    std::string text = "---\ntitle: Restored " + std::to_string(n) + "\ntags: [restored, batch" +
                       std::to_string(n % 5) + "]\n---\n\n# Restored " + std::to_string(n) + "\n";
    for (int block = 0; block < 30; ++block) {
        const std::string k = std::to_string(block);
        if (block % 3 == 0) text += "\n## Section " + k + "\n";
        text += "\nParagraph " + k + " of note " + std::to_string(n) + " links [[Restored " +
                std::to_string((n * 7 + block) % 500) + "]] and #topic" + std::to_string((n + block) % 11) + "\n";
        if (block % 4 == 0) text += "\n- [ ] task " + k + " of " + std::to_string(n) + "\n";
    }
    return text;
}

// Waits until `condition` holds, checking it again after each change to a file directly in
// `folder`; false after k_generous.
bool wait_for_files(const fs::path& folder, const std::function<bool()>& condition) {
    UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!events || ::inotify_add_watch(events.get(), folder.c_str(), IN_MODIFY | IN_CREATE | IN_DELETE) < 0) return false;
    const auto until = std::chrono::steady_clock::now() + k_generous;
    while (!condition()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{events.get(), POLLIN, 0};
        if (::poll(&ready, 1, int(left.count())) <= 0) return condition();
        alignas(inotify_event) char buffer[4096];
        while (::read(events.get(), buffer, sizeof buffer) > 0) {
        }
    }
    return true;
}

uintmax_t size_or_zero(const fs::path& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// A folder of notes restored from a backup with their times kept (as cp -a, rsync -a or a file
// manager's restore do) is taken up in the watcher's runs. Each note committed alone once wrote
// every index page its rows touched to the write-ahead log again, and the checkpoint held for the
// run let the log grow to many times the index, where it stayed.
TEST(WatcherServiceLogTest, ARestoredFolderKeepsTheLogWithinTheIndexAndTruncatedOnceIdle) {
    WatchedApp app(TestLayout::PreserveExisting);
    // Half the notes are in the vault from the start; the other half come back from the backup.
    constexpr int k_notes = 240;
    const fs::path backup = app.temp / "backup";
    const auto kept_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 90);
    for (int n = 0; n < 2 * k_notes; ++n) {
        const fs::path path = (n < k_notes ? app.note("kept") : backup) / ("note-" + std::to_string(n) + ".md");
        write_file(path, long_note_text(n));
        fs::last_write_time(path, kept_time + std::chrono::minutes(n));
    }
    const fs::path log = app.temp / "index.db-wal";
    std::atomic<uintmax_t> peak_log{0};
    // The log only grows within a run; the event comes after the run's last commit and before
    // anything it does once idle.
    app.emitter->on_emit = [&] {
        const uintmax_t now = size_or_zero(log);
        for (uintmax_t seen = peak_log.load(); now > seen && !peak_log.compare_exchange_weak(seen, now);) {
        }
    };
    WatcherService service(app.app);
    ASSERT_OK(service.watch(app.vault(), FirstRun::AtOnce));
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files().size() == size_t(k_notes); }));

    const fs::path restored = app.note("restored");
    fs::create_directories(restored);
    for (const auto& entry : fs::directory_iterator(backup)) {
        const fs::path target = restored / entry.path().filename();
        fs::copy_file(entry.path(), target);
        fs::last_write_time(target, fs::last_write_time(entry.path()));
    }
    ASSERT_TRUE(app.wait_for([&] { return app.indexed_files().size() == 2u * k_notes; }));
    ASSERT_TRUE(app.wait_until_in_step());

    // The index's own size, with the pages still only in the log.
    const auto pages = app.state->with_db([](sqlite3& db) -> Result<std::vector<std::string>> {
        return rows_of(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
    });
    ASSERT_TRUE(pages.ok() && pages.value().size() == 1u);
    const uintmax_t index_bytes = std::stoull(pages.value().front());
    EXPECT_GT(peak_log.load(), 0u);
    EXPECT_LE(peak_log.load(), index_bytes) << "the log passed the index's own size";
    EXPECT_TRUE(wait_for_files(app.temp.path(), [&] { return size_or_zero(log) == 0; }))
        << "the log was left at " << size_or_zero(log) << " bytes once idle (index " << index_bytes << ")";
}

}  // namespace
}  // namespace halvo::testing
