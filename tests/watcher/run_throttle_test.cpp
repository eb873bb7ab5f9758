/*
 * Drives the throttle with made-up time points, so no test sleeps or touches the disk. Changes go
 * in through record(), which carries no time, and come out through take(now), which hands over
 * what has gathered once the window since the last run has passed, and otherwise leaves it
 * pending. due() tells when a further take() is worth making. Later tests add the path filter and
 * the holding back of empty notes, for which take() also gets a predicate that says whether a note
 * is empty.
 */
#include "watcher/run_throttle.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

using namespace std::chrono_literals;
using time_point = RunThrottle::time_point;

VaultFsEvent note_event(const char* path) { return {FsEventKind::Modify, {path}}; }

// The window is counted from the last run, not from the change: one recorded at 1400ms waits only
// 100ms more, and one at 1600ms does not wait at all.
TEST(RunThrottleTest, AChangeWithinTheWindowWaitsForItAndOneAfterItRunsAtOnce) {
    struct Case {
        std::chrono::milliseconds after_run;
        std::chrono::milliseconds runs_after;  // after the last run
    };
    // 1499ms and 1500ms pin the boundary, which already belongs to the free side. 0ms is a change
    // at the very instant of the run, which waits the full window.
    const Case cases[] = {{1400ms, 1500ms}, {1499ms, 1500ms}, {1500ms, 1500ms}, {1600ms, 1600ms}, {0ms, 1500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_run.count());
        RunThrottle throttle;
        const time_point start{};
        ASSERT_TRUE(throttle.record(note_event("/v/a.md")));
        ASSERT_TRUE(throttle.take(start)) << "the first change runs at once";

        const time_point changed = start + c.after_run;
        ASSERT_TRUE(throttle.record(note_event("/v/b.md")));
        // Where both times are equal an early take would hand the change over and leave nothing
        // for the take below.
        if (c.runs_after > c.after_run) {
            EXPECT_FALSE(throttle.take(changed)) << "waits, nothing is dropped";
        }
        auto changes = throttle.take(start + c.runs_after);
        ASSERT_TRUE(changes);
        // Only b.md: the notes of the first run must not come back in the second.
        EXPECT_EQ(changes->notes, std::set<std::filesystem::path>{"/v/b.md"});
        EXPECT_FALSE(throttle.due()) << "nothing pending after the run";
    }
}

TEST(RunThrottleTest, ChangesWithinOneWindowRunTogetherOnce) {
    RunThrottle throttle;
    const time_point start{};
    throttle.record(note_event("/v/a.md"));
    ASSERT_TRUE(throttle.take(start));
    // b.md comes twice, yet is handed over once, since the pending notes form a set.
    for (const char* path : {"/v/b.md", "/v/c.md", "/v/b.md"}) throttle.record(note_event(path));
    throttle.record({FsEventKind::Rescan, {}});
    // Later events do not push the run back: it stays one window after the take at start.
    EXPECT_EQ(throttle.due(), start + 1500ms);
    auto changes = throttle.take(start + 1700ms);
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->rescan);
    EXPECT_EQ(changes->notes, (std::set<std::filesystem::path>{"/v/b.md", "/v/c.md"}));
    // The window is long over by then, so an empty result means nothing was left pending.
    EXPECT_FALSE(throttle.take(start + 10s));
}

TEST(RunThrottleTest, OnlyNotePathsCount) {
    struct Case {
        VaultFsEvent event;
        std::set<std::filesystem::path> notes;  // empty: the event is ignored
    };
    // Only a final, lower-case .md extension counts: notes.md.tmp ends in .tmp, and a bare .md is
    // a name without an extension. An event with mixed paths keeps just its notes.
    const Case cases[] = {
        {{FsEventKind::Create, {"/v/image.png"}}, {}},
        {{FsEventKind::Create, {"/v/Idea.MD"}}, {}},
        {{FsEventKind::Modify, {"/v/.md"}}, {}},
        {{FsEventKind::Remove, {"/v/notes.md.tmp"}}, {}},
        {{FsEventKind::Modify, {"/v/a.txt", "/v/b.md"}}, {"/v/b.md"}},
        {{FsEventKind::Remove, {"/v/gone.md"}}, {"/v/gone.md"}},
        {{FsEventKind::Create, {"/v/x.y.md"}}, {"/v/x.y.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.paths.front().string());
        RunThrottle throttle;
        EXPECT_EQ(throttle.record(c.event), !c.notes.empty());
        // A fresh throttle has no earlier run to wait for, so an empty result here means that the
        // event was ignored, not delayed.
        auto changes = throttle.take(time_point{});
        EXPECT_EQ(changes.has_value(), !c.notes.empty());
        if (changes) {
            EXPECT_EQ(changes->notes, c.notes);
        }
    }
}

// Editors that save by truncating and writing again show the note empty for a moment.
TEST(RunThrottleTest, AnEmptyNoteStillBeingWrittenWaitsForItsWriter) {
    using Notes = std::set<std::filesystem::path>;
    // An event is recorded; a step without one takes at `at` with the files in `empty` empty and
    // must hand over `runs` (nothing when empty).
    struct Step {
        // When set, the other members are not looked at.
        std::optional<VaultFsEvent> event;
        std::chrono::milliseconds at{};
        Notes empty{};
        Notes runs{};
    };
    // The last member marks a note whose writer still has it open. Only such a note is held back
    // when empty; a later closed event for the same path lifts that.
    const auto writing = [](FsEventKind kind, const char* path) { return VaultFsEvent{kind, {path}, true}; };
    const auto closed = [](FsEventKind kind, const char* path) { return VaultFsEvent{kind, {path}, false}; };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Holding a note back is not a run and opens no window: data seen at 5ms goes out at 5ms. A
    // note held at 0ms goes out at 1500ms even if still empty, and a second write in between does
    // not extend that. Where b.md did run at 0ms, the ordinary window applies, so a.md waits until
    // 1500ms although it was closed before.
    const Case cases[] = {
        {"truncated, then written and closed",
         {{.event = writing(FsEventKind::Modify, "/v/a.md")},
          {{}, 0ms, {"/v/a.md"}, {}},
          {{}, 1000ms, {"/v/a.md"}, {}},
          {.event = closed(FsEventKind::Modify, "/v/a.md")},
          {{}, 1000ms, {}, {"/v/a.md"}}}},
        {"truncated, then its data while still open",
         {{.event = writing(FsEventKind::Modify, "/v/a.md")},
          {{}, 0ms, {"/v/a.md"}, {}},
          {.event = writing(FsEventKind::Modify, "/v/a.md")},
          {{}, 5ms, {}, {"/v/a.md"}}}},
        {"created empty and written to later",
         {{.event = writing(FsEventKind::Create, "/v/new.md")},
          {{}, 0ms, {"/v/new.md"}, {}},
          {.event = writing(FsEventKind::Modify, "/v/new.md")},
          {{}, 5ms, {"/v/new.md"}, {}},
          {.event = writing(FsEventKind::Modify, "/v/new.md")},
          {{}, 10ms, {}, {"/v/new.md"}}}},
        {"left empty and open: runs a window after it was held back",
         {{.event = writing(FsEventKind::Modify, "/v/a.md")},
          {{}, 0ms, {"/v/a.md"}, {}},
          {.event = writing(FsEventKind::Modify, "/v/a.md")},
          {{}, 1000ms, {"/v/a.md"}, {}},
          {{}, 1499ms, {"/v/a.md"}, {}},
          {{}, 1500ms, {"/v/a.md"}, {"/v/a.md"}}}},
        {"emptied and closed: the empty note runs",
         {{.event = writing(FsEventKind::Modify, "/v/a.md")},
          {.event = closed(FsEventKind::Modify, "/v/a.md")},
          {{}, 0ms, {"/v/a.md"}, {"/v/a.md"}}}},
        {"moved in empty", {{.event = closed(FsEventKind::Create, "/v/a.md")}, {{}, 0ms, {"/v/a.md"}, {"/v/a.md"}}}},
        {"removed while held back",
         {{.event = writing(FsEventKind::Modify, "/v/a.md")},
          {{}, 0ms, {"/v/a.md"}, {}},
          {.event = writing(FsEventKind::Remove, "/v/a.md")},
          {{}, 1ms, {"/v/a.md"}, {"/v/a.md"}}}},
        {"the other notes run without it",
         {{.event = writing(FsEventKind::Modify, "/v/a.md")},
          {.event = closed(FsEventKind::Modify, "/v/b.md")},
          {{}, 0ms, {"/v/a.md"}, {"/v/b.md"}},
          {.event = closed(FsEventKind::Modify, "/v/a.md")},
          {{}, 1499ms, {}, {}},
          {{}, 1500ms, {}, {"/v/a.md"}}}},
        {"a rescan takes it",
         {{.event = writing(FsEventKind::Modify, "/v/a.md")},
          {{}, 0ms, {"/v/a.md"}, {}},
          {.event = VaultFsEvent{FsEventKind::Rescan, {}}},
          {{}, 1ms, {"/v/a.md"}, {"/v/a.md"}}}},
        {"a note with data is not held back",
         {{.event = writing(FsEventKind::Modify, "/v/a.md")}, {{}, 0ms, {}, {"/v/a.md"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunThrottle throttle;
        const time_point start{};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            if (step.event) {
                throttle.record(*step.event);
                continue;
            }
            // The answer comes from the step, so one path can be empty at one take and filled at
            // the next.
            auto changes = throttle.take(start + step.at, [&](const std::filesystem::path& path) {
                return step.empty.count(path) > 0;
            });
            EXPECT_EQ(changes ? changes->notes : Notes{}, step.runs);
            // After a run due() is not checked, as a note held back may still be pending, like
            // a.md when b.md runs without it.
            if (changes) continue;
            // Nothing ran: the watcher sleeps until due(), which must lie ahead, not spin.
            if (auto due = throttle.due()) {
                EXPECT_GT(*due, start + step.at);
            }
        }
        // Each case ends with a take that hands over its last note, so a due time left here would
        // mean a hold that outlived its note.
        EXPECT_FALSE(throttle.due()) << "nothing left pending";
    }
}

}  // namespace
}  // namespace halvo
