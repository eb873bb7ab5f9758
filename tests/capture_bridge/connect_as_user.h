// A TCP connection made by another user: a child process takes the user id, makes the socket and
// connects it, and hands the connected socket back, so the kernel records that user as its
// owner while the test drives it. Only root can take another user id; without it there is none.
#pragma once

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "core/unique_fd.h"

namespace halvo::testing {

inline constexpr uid_t k_nobody = 65534;

// The connected socket to 127.0.0.1:{port} owned by `uid`, or none when this process may not
// take that id or the child failed.
inline std::optional<UniqueFd> connect_as_user(uid_t uid, uint16_t port) {
    if (::geteuid() != 0) return std::nullopt;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    UniqueFd ours(pair[0]), theirs(pair[1]);
    pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // Only system calls from here on: the parent has other threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        ::_exit(::sendmsg(theirs.get(), &message, 0) == 1 ? 0 : 1);
    }
    theirs.reset();
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC);
    int status = 0;
    ::waitpid(child, &status, 0);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (received != 1 || !header || header->cmsg_type != SCM_RIGHTS || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return UniqueFd(fd);
}

}  // namespace halvo::testing
