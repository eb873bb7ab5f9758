#include "watcher/run_throttle.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

using namespace std::chrono_literals;
using time_point = RunThrottle::time_point;

VaultFsEvent note_event(const char* path) { return {FsEventKind::Modify, {path}}; }

TEST(RunThrottleTest, AChangeWithinTheWindowWaitsForItAndOneAfterItRunsAtOnce) {
    struct Case {
        std::chrono::milliseconds after_run;
        std::chrono::milliseconds runs_after;  // after the last run
    };
    const Case cases[] = {{1400ms, 1500ms}, {1499ms, 1500ms}, {1500ms, 1500ms}, {1600ms, 1600ms}, {0ms, 1500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_run.count());
        RunThrottle throttle;
        const time_point start{};
        ASSERT_TRUE(throttle.record(note_event("/v/a.md")));
        ASSERT_TRUE(throttle.take(start)) << "the first change runs at once";

        const time_point changed = start + c.after_run;
        ASSERT_TRUE(throttle.record(note_event("/v/b.md")));
        if (c.runs_after > c.after_run) EXPECT_FALSE(throttle.take(changed)) << "waits, nothing is dropped";
        auto changes = throttle.take(start + c.runs_after);
        ASSERT_TRUE(changes);
        EXPECT_EQ(changes->notes, std::set<std::filesystem::path>{"/v/b.md"});
        EXPECT_FALSE(throttle.due()) << "nothing pending after the run";
    }
}

TEST(RunThrottleTest, ChangesWithinOneWindowRunTogetherOnce) {
    RunThrottle throttle;
    const time_point start{};
    throttle.record(note_event("/v/a.md"));
    ASSERT_TRUE(throttle.take(start));
    for (const char* path : {"/v/b.md", "/v/c.md", "/v/b.md"}) throttle.record(note_event(path));
    throttle.record({FsEventKind::Rescan, {}});
    EXPECT_EQ(throttle.due(), start + 1500ms);
    auto changes = throttle.take(start + 1700ms);
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->rescan);
    EXPECT_EQ(changes->notes, (std::set<std::filesystem::path>{"/v/b.md", "/v/c.md"}));
    EXPECT_FALSE(throttle.take(start + 10s));
}

TEST(RunThrottleTest, OnlyNotePathsCount) {
    struct Case {
        VaultFsEvent event;
        std::set<std::filesystem::path> notes;  // empty: the event is ignored
    };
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
        auto changes = throttle.take(time_point{});
        EXPECT_EQ(changes.has_value(), !c.notes.empty());
        if (changes) EXPECT_EQ(changes->notes, c.notes);
    }
}

}  // namespace
}  // namespace halvo
