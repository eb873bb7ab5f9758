// The handle's emitter when a task outlives the application object it reports to (the end of a
// run keeps a handle whose tasks are still running).
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "lib/desktop_app.h"
#include "lib/shell_emitter.h"
#include "state/app_handle.h"
#include "support/test_support.h"

namespace halvo {
namespace {

TEST(ShellEmitter, AnEventATaskSendsAfterTheApplicationHasGoneIsDropped) {
    testing::TempDir dir;
    auto app = std::make_unique<DesktopApp>(dir.path(), std::vector<std::string>{"halvo"});
    auto handle = std::make_shared<AppHandle>(std::make_shared<ShellEmitter>(app->presence()), std::make_shared<TaskPool>());

    // While the application exists the emitter reaches it: no shell yet, so nobody to tell.
    auto before = emit_app_event(*handle, "run_updated", {{"id", 1}});
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().message(), "no window to send the event to");

    std::promise<void> app_gone;
    std::promise<Result<void>> emitted;
    handle->tasks().spawn([&handle, gone = app_gone.get_future().share(), &emitted] {
        gone.wait();
        emitted.set_value(emit_app_event(*handle, "run_updated", {{"id", 2}}));
    });
    app.reset();
    app_gone.set_value();
    auto after = emitted.get_future().get();
    EXPECT_TRUE(after.ok()) << after.error().message();
    handle->tasks().wait_idle();
}

}  // namespace
}  // namespace halvo
