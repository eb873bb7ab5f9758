/*
 * Checks that the lookups of who owns the far end of an accepted TCP connection agree on the user
 * id, and on the error text when there is no answer. The tests open a loopback listener, connect a
 * client to it and ask about the accepted socket, running every entry of k_lookups on the same
 * descriptor. One thread can do all this because the kernel completes a connection into the listen
 * queue before accept is called.
 */
#include "capture_bridge/socket_peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture_bridge/connect_as_user.h"
#include "core/unique_fd.h"
#include "support/test_support.h"

namespace halvo {
namespace {

struct Lookup {
    const char* name;
    Result<uid_t> (*find)(int fd);
};
// The combined lookup is held to the same answers and messages as the two single ones.
const Lookup k_lookups[] = {
    {"socket diagnostics", socket_peer_owner_by_sock_diag},
    {"/proc/net", socket_peer_owner_by_proc_net},
    {"either", socket_peer_owner},
};

// A loopback listener on any free port; none when the machine has no such address (IPv6 off).
struct Listener {
    UniqueFd fd;
    uint16_t port = 0;
};

// The port stays 0, so bind picks a free one and getsockname reads it back. A failed socket, bind
// or listen gives a Listener with an empty fd, which callers must test before using the port.
Listener listen_on_loopback(int family) {
    Listener out;
    out.fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Large enough for either family; length tells bind and getsockname how much of it is in use.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    }
    if (!out.fd || ::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(out.fd.get(), 8) != 0)
        return {};
    ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order, in a field that depends on the family.
    out.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return out;
}

// Returns once the connection is queued at the listener. A failed connect marks the test failed
// but still returns the descriptor, as ASSERT cannot be used in a function with a result.
UniqueFd connect_here(int family, uint16_t port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    }
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    return fd;
}

TEST(SocketPeerOwner, NamesTheUserWhoseProgramConnected) {
    struct Case {
        const char* name;
        int family;
        bool other_user;
    };
    const Case cases[] = {
        {"this user, IPv4", AF_INET, false},
        {"this user, IPv6", AF_INET6, false},
        {"another user, IPv4", AF_INET, true},
    };
    // GTEST_SKIP leaves the test at once, so the skip is only noted here and reported after the
    // other cases have run.
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        // A new listener for each case means the connection accepted is that case's own.
        Listener listener = listen_on_loopback(c.family);
        if (!listener.fd) continue;  // no ::1 on this machine
        UniqueFd client;
        if (c.other_user) {
            auto made = testing::connect_as_user(testing::k_nobody, listener.port);
            // Root was checked above, so getting no socket here is a failure and not a reason to
            // skip.
            ASSERT_TRUE(made);
            // The client must outlive the lookups, since a closed peer has no owner to report.
            client = std::move(*made);
        } else {
            client = connect_here(c.family, listener.port);
        }
        UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        // New sockets belong to the effective user, so that is the id to compare with.
        const uid_t want = c.other_user ? testing::k_nobody : ::geteuid();
        for (const auto& lookup : k_lookups) {
            SCOPED_TRACE(lookup.name);
            auto owner = lookup.find(accepted.get());
            ASSERT_TRUE(owner.ok()) << owner.error().message();
            EXPECT_EQ(*owner, want);
        }
    }
    if (skipped) GTEST_SKIP() << "connecting as another user needs root";
}

TEST(SocketPeerOwner, RefusesWhatItCannotTell) {
    Listener listener = listen_on_loopback(AF_INET);
    ASSERT_TRUE(listener.fd);
    // Once its program has closed it, the peer's socket lingers as a TIME_WAIT entry reported as
    // uid 0: it must not pass for root's.
    UniqueFd client = connect_here(AF_INET, listener.port);
    UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    // Only the client's end closes; the accepted end stays open and can still be asked about.
    client.reset();
    for (const auto& lookup : k_lookups) {
        SCOPED_TRACE(lookup.name);
        // Starts as a success with uid 0, the very answer that must not be given, so only a real
        // refusal can end the wait.
        Result<uid_t> owner = uid_t(0);
        // The close may take a moment to show, so the lookup is repeated until it fails; owner
        // keeps the last result for the checks below.
        EXPECT_TRUE(testing::eventually([&] {
            owner = lookup.find(accepted.get());
            return !owner.ok();
        }));
        ASSERT_FALSE(owner.ok());
        EXPECT_EQ(owner.error().message(), "peer socket already closed");
    }

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd local(pair[0]), other(pair[1]);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    struct Case {
        const char* name;
        int fd;
        const char* error;
    };
    // The listener is a TCP socket without a peer, the pair has a peer but is not TCP, and the
    // pipe is no socket at all. The last two messages are the system's texts for ENOTCONN and
    // ENOTSOCK.
    const Case cases[] = {
        {"a local socket pair", local.get(), "not a TCP connection"},
        {"a listening socket", listener.fd.get(), "Transport endpoint is not connected"},
        {"a pipe", read_end.get(), "Socket operation on non-socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& lookup : k_lookups) {
            SCOPED_TRACE(lookup.name);
            auto owner = lookup.find(c.fd);
            ASSERT_FALSE(owner.ok());
            EXPECT_EQ(owner.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace halvo
