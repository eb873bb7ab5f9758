#include "platform/instance_channel.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace halvo {
namespace {

TEST(InstanceChannel, ASecondClaimHandsItsRequestToTheFirst) {
    testing::TempDir dir;
    auto first = claim_instance(dir / "data", "reopen");
    ASSERT_OK(first);
    ASSERT_TRUE(first->primary);
    std::vector<std::string> requests;
    first->primary->listen([&](const std::string& request) { requests.push_back(request); });

    std::atomic<bool> done{false};
    Result<InstanceClaim> second = Error("not run");
    std::thread other([&] {
        second = claim_instance(dir / "data", "reopen");
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    other.join();
    ASSERT_OK(second);
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->primary);
    EXPECT_EQ(requests, std::vector<std::string>{"reopen"});

    // Once the first is gone the folder is free again, whatever it left behind.
    first->primary.reset();
    auto third = claim_instance(dir / "data", "reopen");
    ASSERT_OK(third);
    EXPECT_TRUE(third->primary);
}

}  // namespace
}  // namespace halvo
