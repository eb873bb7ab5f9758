// The watcher's run thread against a clock moved by hand.
#include "watcher/vault_watcher.h"

#include <gtest/gtest.h>

#include "watcher/watcher_test_support.h"

namespace halvo::testing {
namespace {

using namespace std::chrono_literals;

// One call of the watcher's callback: the fake clock's time when it was recorded, and its own copy
// of the changes handed over.
struct StartedRun {
    WatchClock::time_point at;
    PendingChanges changes;
};

class VaultWatcherTest : public ::testing::Test {
protected:
    VaultWatcherTest() : start(clock.now()) {}

    void change(const char* path) { watcher.on_vault_fs_event(VaultFsEvent{FsEventKind::Modify, {path}}); }
    // Waits for at least `n` runs, so a surplus run passes here; tests that need an exact number
    // check the size separately.
    bool wait_for_runs(size_t n) {
        return runs.wait_for([n](const std::vector<StartedRun>& all) { return all.size() >= n; });
    }

    FakeWatchClock clock;
    const WatchClock::time_point start;
    Collector<StartedRun> runs;
    std::function<void()> during_run = [] {};
    // Declared last, so the clock, the collector and `during_run` that its callback uses are built
    // before it and destroyed after it. A run is recorded only once `during_run` returns, so a
    // test that blocks there keeps it out of `runs`.
    VaultWatcher watcher{[this](const PendingChanges& changes) {
                             during_run();
                             runs.add({clock.now(), changes});
                         },
                         clock};
};

TEST_F(VaultWatcherTest, AChangeInsideTheWindowWaitsForItThenRunsOnceAndOneAfterItRunsAtOnce) {
    change("/v/a.md");
    ASSERT_TRUE(wait_for_runs(1));

    clock.advance(1400ms);
    change("/v/b.md");
    // Once the run thread waits on this deadline it has taken up b.md; checking the count sooner
    // could pass merely because the thread had not got to it.
    ASSERT_TRUE(clock.wait_for_waiter(start + 1500ms)) << "the run waits for the window to pass";
    EXPECT_EQ(runs.items().size(), 1u);

    clock.advance(100ms);
    ASSERT_TRUE(wait_for_runs(2));
    auto second = runs.items().at(1);
    EXPECT_EQ(second.at, start + 1500ms);
    EXPECT_EQ(second.changes.notes, std::set<std::filesystem::path>{"/v/b.md"});

    // The second run was at 1500 ms, so its window ends at 3000 ms; this moves the clock to 3100
    // ms.
    clock.advance(1600ms);
    change("/v/c.md");
    ASSERT_TRUE(wait_for_runs(3)) << "1.6 s after the last run: at once, without the clock moving";
    EXPECT_EQ(runs.items().at(2).at, start + 3100ms);
    EXPECT_EQ(runs.items().size(), 3u);
}

TEST_F(VaultWatcherTest, ABurstDuringARunBecomesOneLaterRun) {
    std::mutex gate_mutex;
    std::condition_variable gate_signal;
    bool entered = false;
    bool open = false;
    // Holds the first run open until the test sets `open`; later runs find `entered` set and pass
    // straight through. Waiting releases the mutex, which lets the test read and set the flags
    // meanwhile.
    during_run = [&] {
        std::unique_lock lock(gate_mutex);
        if (entered) return;
        entered = true;
        gate_signal.notify_all();
        gate_signal.wait(lock, [&] { return open; });
    };
    change("/v/a.md");
    {
        // The first run must already have its changes before the burst starts, or part of the
        // burst could join it.
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_signal.wait_for(lock, k_generous, [&] { return entered; }));
    }
    for (int i = 0; i < 200; ++i) change(i % 2 ? "/v/b.md" : "/v/c.md");
    watcher.on_vault_fs_event(VaultFsEvent{FsEventKind::Rescan, {}});
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_signal.notify_all();

    ASSERT_TRUE(wait_for_runs(1));
    // The clock has not moved, so the first run counts as made at `start`, however long it was
    // blocked.
    ASSERT_TRUE(clock.wait_for_waiter(start + 1500ms)) << "the burst waits for the window";
    clock.advance(1500ms);
    ASSERT_TRUE(wait_for_runs(2));
    // Stopped before counting, so no further run can be added behind the check.
    watcher.stop();
    auto all = runs.items();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].changes.notes, std::set<std::filesystem::path>{"/v/a.md"});
    EXPECT_TRUE(all[1].changes.rescan);
    // The rescan does not displace the notes named before it, and 200 events on two paths leave
    // two entries.
    EXPECT_EQ(all[1].changes.notes, (std::set<std::filesystem::path>{"/v/b.md", "/v/c.md"}));
}

TEST_F(VaultWatcherTest, ErrorsAndOtherFilesStartNothing) {
    watcher.on_vault_fs_event(Error("queue read failed"));
    watcher.on_vault_fs_event(VaultFsEvent{FsEventKind::Create, {"/v/photo.png"}});
    change("/v/Idea.MD");
    // The one change that counts. The clock stands still, so had an earlier event started a run,
    // that run would come first and its notes would not be z.md alone.
    change("/v/z.md");
    ASSERT_TRUE(wait_for_runs(1));
    EXPECT_EQ(runs.items().at(0).changes.notes, std::set<std::filesystem::path>{"/v/z.md"});
}

TEST_F(VaultWatcherTest, StopEndsAWaitingWatcherWithoutRunningWhatIsPending) {
    change("/v/a.md");
    ASSERT_TRUE(wait_for_runs(1));
    change("/v/b.md");
    ASSERT_TRUE(clock.wait_for_waiter(start + 1500ms));
    watcher.stop();
    // Far beyond the 1500 ms deadline, so b.md would be due if the thread were still waiting.
    clock.advance(10s);
    EXPECT_EQ(runs.items().size(), 1u);
}

TEST_F(VaultWatcherTest, AnEmptyNoteStillBeingWrittenRunsWhenItsDataComes) {
    TempDir temp;
    const std::filesystem::path note = temp / "a.md";
    write_file(note, "");
    watcher.on_vault_fs_event(VaultFsEvent{FsEventKind::Modify, {note}, true});
    ASSERT_TRUE(clock.wait_for_waiter(start + 1500ms)) << "held back, for a window at most";
    EXPECT_TRUE(runs.items().empty());

    write_file(note, "# Data\n");
    watcher.on_vault_fs_event(VaultFsEvent{FsEventKind::Modify, {note}, true});
    ASSERT_TRUE(wait_for_runs(1)) << "its data runs at once";
    EXPECT_EQ(runs.items().at(0).at, start);
    EXPECT_EQ(runs.items().at(0).changes.notes, std::set<std::filesystem::path>{note});

    // Still empty when the window has passed: an empty note is what the writer left.
    const std::filesystem::path other = temp / "b.md";
    write_file(other, "");
    // Moves past the window of the run at `start`, so the wait that follows comes from the note
    // being empty: 1600 ms + 1500 ms = 3100 ms.
    clock.advance(1600ms);
    watcher.on_vault_fs_event(VaultFsEvent{FsEventKind::Create, {other}, true});
    ASSERT_TRUE(clock.wait_for_waiter(start + 3100ms));
    EXPECT_EQ(runs.items().size(), 1u);
    clock.advance(1500ms);
    ASSERT_TRUE(wait_for_runs(2));
    EXPECT_EQ(runs.items().at(1).changes.notes, std::set<std::filesystem::path>{other});
}

}  // namespace
}  // namespace halvo::testing
