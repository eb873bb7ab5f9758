/*
 * Exercises the handover between a first claim on a data folder and later claims on the same one.
 * The first gets `primary`, which passes requests to its listener while the default GLib main
 * context turns; a later claim sends its request as one line through instance.sock and reports
 * `handed_over`. The tests therefore run a second claim on another thread while the test thread
 * turns the loop. Raw sockets stand in for peers that are slow, break off or send too much.
 */
#include "platform/instance_channel.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
    // Starts as an error, so a claim that was never assigned fails the ASSERT_OK below.
    Result<InstanceClaim> second = Error("not run");
    std::thread other([&] {
        second = claim_instance(dir / "data", "reopen");
        // The flag goes first, then the wakeup: the loop may be blocked inside
        // g_main_context_iteration and must find `done` true when it returns. Without the wakeup
        // it could sleep on with nothing left to handle.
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
    // This claim can run on the test thread without a loop turning, since there is no primary left
    // to answer it.
    auto third = claim_instance(dir / "data", "reopen");
    ASSERT_OK(third);
    EXPECT_TRUE(third->primary);
}

// Connects to the primary's socket as another process of the same user would.
UniqueFd connect_to(const std::filesystem::path& socket_path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `address` starts zeroed, so copying at most one byte less than the field holds leaves a
    // terminating zero. A longer socket path would be cut and the connect would miss the socket.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Runs the main loop until `done` holds; false when it still does not after ten seconds.
bool iterate_until(const std::function<bool()>& done) {
    bool late = false;
    // The timer also ends a blocking iteration, so the loop gets to look at `late` even when
    // nothing else happens.
    const unsigned timer = g_timeout_add_seconds(10, [](void* flag) -> int {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    // A timer that fired has already removed itself through G_SOURCE_REMOVE. One that has not must
    // go here, or it would later write to `late` after this function has returned.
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
    // Connects after the silent peer, so its request arriving first shows that connections are not
    // served strictly one after the other.
    UniqueFd quick = connect_to(dir / "data" / "instance.sock");
    ASSERT_EQ(::send(quick.get(), "second\n", 7, MSG_NOSIGNAL), 7);
    ASSERT_TRUE(iterate_until([&] { return !requests.empty(); }));
    EXPECT_EQ(requests, std::vector<std::string>{"second"});

    // The slow peer's line, sent in pieces, is still taken.
    ASSERT_EQ(::send(slow.get(), "fir", 3, MSG_NOSIGNAL), 3);
    ASSERT_EQ(::send(slow.get(), "st\n", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 2; }));
    EXPECT_EQ(requests, (std::vector<std::string>{"second", "first"}));
    // Three bytes received into four zeroed ones leave the terminator that EXPECT_STREQ needs.
    char answer[4] = {};
    ASSERT_EQ(::recv(slow.get(), answer, 3, MSG_WAITALL), 3);
    EXPECT_STREQ(answer, "ok\n");
}

// A second launch's claim, run on another thread while this one turns the main loop.
Result<InstanceClaim> claim_from_elsewhere(const std::filesystem::path& data_dir, const std::string& request) {
    std::atomic<bool> done{false};
    Result<InstanceClaim> claim = Error("not run");
    std::thread other([&] {
        claim = claim_instance(data_dir, request);
        done = true;
        g_main_context_wakeup(nullptr);
    });
    // A timeout is only recorded, so the join is still reached: destroying a joinable std::thread
    // would end the program, and the thread writes to locals of this function.
    EXPECT_TRUE(iterate_until([&] { return done.load(); }));
    other.join();
    return claim;
}

// Each link holds 600 repeated letters, so 3000 of them come to more than 1,800,000 bytes. The
// number and the changing letter make each link different, so a lost or swapped piece shows.
// dump() without an indent keeps it all on one line, as a request must be.
std::string many_long_links() {
    nlohmann::json links = nlohmann::json::array();
    for (int i = 0; i < 3000; ++i)
        links.push_back(fmt::format("halvo://capture?mode=url&url=https%3A%2F%2Fexample.com%2F{}%2F{}", i, std::string(600, 'a' + i % 26)));
    return links.dump();
}

TEST(InstanceChannel, RequestsUpToTheLimitArriveWhole) {
    testing::TempDir dir;
    auto first = claim_instance(dir / "data", "reopen");
    ASSERT_OK(first);
    std::vector<std::string> requests;
    first->primary->listen([&](const std::string& request) { requests.push_back(request); });

    const std::string links = many_long_links();
    ASSERT_GT(links.size(), 1'000'000u);
    // The last request is exactly as long as the limit and still goes through; one byte more is
    // refused in the next test.
    for (const std::string& request : {std::string("reopen"), links, std::string(k_instance_request_limit, 'x')}) {
        SCOPED_TRACE(request.size());
        auto second = claim_from_elsewhere(dir / "data", request);
        ASSERT_OK(second);
        EXPECT_TRUE(second->handed_over);
        ASSERT_FALSE(requests.empty());
        // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of text.
        EXPECT_TRUE(requests.back() == request) << "got " << requests.back().size() << " bytes";
    }
    EXPECT_EQ(requests.size(), 3u);
}

TEST(InstanceChannel, RequestsItCannotTakeWholeAreDroppedAndSaidSo) {
    testing::TempDir dir;
    auto first = claim_instance(dir / "data", "reopen");
    ASSERT_OK(first);
    std::vector<std::string> requests;
    first->primary->listen([&](const std::string& request) { requests.push_back(request); });
    const auto socket_path = dir / "data" / "instance.sock";

    // Past the limit: the whole line is read and refused, and the sender hears so.
    ::testing::internal::CaptureStderr();
    std::atomic<bool> done{false};
    std::string answer;
    std::thread sender([&] {
        UniqueFd fd = connect_to(socket_path);
        // Sent over a raw socket because claim_instance refuses a request of this length itself,
        // as the end of this test shows.
        const std::string line = std::string(k_instance_request_limit + 1, 'x') + "\n";
        size_t sent = 0;
        while (sent < line.size()) {
            // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would kill the test program.
            ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        char buffer[16] = {};
        // Asks for 15 bytes while "too long\n" has 9, so with MSG_WAITALL the call normally
        // returns once the primary closes the connection.
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer - 1, MSG_WAITALL);
        if (n > 0) answer.assign(buffer, size_t(n));
        done = true;
        g_main_context_wakeup(nullptr);
    });
    EXPECT_TRUE(iterate_until([&] { return done.load(); }));
    sender.join();
    EXPECT_EQ(answer, "too long\n");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[instance] request refused: longer than 8388608 bytes"),
              std::string::npos);

    // Closed before its line feed: the list may be cut, so it is not handed over.
    ::testing::internal::CaptureStderr();
    {
        // The end of this block closes the socket with 13 bytes sent and no line feed.
        UniqueFd cut = connect_to(socket_path);
        ASSERT_EQ(::send(cut.get(), "[\"halvo://cap", 13, MSG_NOSIGNAL), 13);
    }
    // A complete request gives the loop something to wait for. The check of the log counts on the
    // cut connection, made earlier, having been dealt with by the time this one arrives.
    UniqueFd witness = connect_to(socket_path);
    ASSERT_EQ(::send(witness.get(), "witness\n", 8, MSG_NOSIGNAL), 8);
    ASSERT_TRUE(iterate_until([&] { return !requests.empty(); }));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[instance] unfinished request dropped after 13 bytes"),
              std::string::npos);
    EXPECT_EQ(requests, std::vector<std::string>{"witness"});

    // The sending side refuses what the channel could not carry before connecting.
    struct Case {
        std::string request;
        std::string error;
    };
    for (const Case& refused : {Case{std::string(k_instance_request_limit + 1, 'x'), "longer than the running Halvo process takes"},
                                Case{"reopen\nreopen", "is one line"}}) {
        // No loop turns during this call, which is fine only because the claim fails before it
        // needs an answer from the primary.
        auto second = claim_instance(dir / "data", refused.request);
        ASSERT_FALSE(second.ok());
        EXPECT_NE(second.error().to_string().find(refused.error), std::string::npos) << second.error().to_string();
    }
    EXPECT_EQ(requests, std::vector<std::string>{"witness"});
}

}  // namespace
}  // namespace halvo
