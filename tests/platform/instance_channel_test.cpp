#include "platform/instance_channel.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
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

// Connects to the primary's socket as another process of the same user would.
UniqueFd connect_to(const std::filesystem::path& socket_path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Runs the main loop until `done` holds; false when it still does not after ten seconds.
bool iterate_until(const std::function<bool()>& done) {
    bool late = false;
    const unsigned timer = g_timeout_add_seconds(10, [](void* flag) -> int {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    return done();
}

TEST(InstanceChannel, APeerThatIsSlowToSpeakHoldsNobodyUp) {
    testing::TempDir dir;
    auto first = claim_instance(dir / "data", "reopen");
    ASSERT_OK(first);
    ASSERT_TRUE(first->primary);
    std::vector<std::string> requests;
    first->primary->listen([&](const std::string& request) {
        requests.push_back(request);
        g_main_context_wakeup(nullptr);
    });

    // Connected but silent: the main loop must not sit reading it.
    UniqueFd slow = connect_to(dir / "data" / "instance.sock");
    UniqueFd quick = connect_to(dir / "data" / "instance.sock");
    ASSERT_EQ(::send(quick.get(), "second\n", 7, MSG_NOSIGNAL), 7);
    ASSERT_TRUE(iterate_until([&] { return !requests.empty(); }));
    EXPECT_EQ(requests, std::vector<std::string>{"second"});

    // The slow peer's line, sent in pieces, is still taken.
    ASSERT_EQ(::send(slow.get(), "fir", 3, MSG_NOSIGNAL), 3);
    ASSERT_EQ(::send(slow.get(), "st\n", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 2; }));
    EXPECT_EQ(requests, (std::vector<std::string>{"second", "first"}));
    char answer[4] = {};
    ASSERT_EQ(::recv(slow.get(), answer, 3, MSG_WAITALL), 3);
    EXPECT_STREQ(answer, "ok\n");
}

}  // namespace
}  // namespace halvo
