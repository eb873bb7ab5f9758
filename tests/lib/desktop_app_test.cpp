// The application object's presence: work handed to the main thread by parts that may outlive
// the object runs only while it exists. The main loop is GLib's default context, run here by hand.
#include <glib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop_app.h"
#include "platform/main_thread.h"
#include "support/test_support.h"

namespace halvo {
namespace {

std::unique_ptr<DesktopApp> make_app(const testing::TempDir& dir) {
    return std::make_unique<DesktopApp>(dir.path(), std::vector<std::string>{"halvo"});
}

// Runs what is queued for the main thread (this test's thread) until nothing is left.
void run_queued_work() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(AppPresence, WorkHandedToTheMainThreadRunsOnlyIfTheApplicationStillExistsAtItsTurn) {
    mark_main_thread();
    testing::TempDir dir;
    std::vector<std::string> ran;

    auto app = make_app(dir);
    auto presence = app->presence();
    ASSERT_OK(post_to_main_thread(presence, [&ran](DesktopApp& a) { ran.push_back("queued " + a.arguments().front()); }));
    run_queued_work();
    ASSERT_OK(post_to_main_thread(presence, [&ran](DesktopApp&) { ran.push_back("queued before the end"); }));
    app.reset();
    run_queued_work();
    EXPECT_EQ(ran, std::vector<std::string>{"queued halvo"});

    // A worker waiting for its hop: the hop is queued while the application goes, and its turn
    // comes only after that.
    app = make_app(dir);
    presence = app->presence();
    Result<void> answer;
    std::thread worker([&] {
        answer = run_on_main_thread(presence, [&ran](DesktopApp&) -> Result<void> {
            ran.push_back("hop");
            return {};
        });
    });
    app.reset();
    while (!g_main_context_iteration(nullptr, TRUE)) {
    }
    worker.join();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), "the main thread no longer takes work");
    EXPECT_EQ(ran, std::vector<std::string>{"queued halvo"});
    EXPECT_FALSE(presence->with_app([](DesktopApp&) {}));
}

}  // namespace
}  // namespace halvo
