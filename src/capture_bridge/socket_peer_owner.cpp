#include "capture_bridge/socket_peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/errno_error.h"
#include "core/read_file.h"
#include "core/unique_fd.h"

namespace halvo {

namespace {

// One end of a connection as the kernel tables write it: the address as 32-bit words in
// network byte order (one word for IPv4) and the port in network byte order.
struct Endpoint {
    std::array<uint32_t, 4> words{};
    uint16_t port = 0;
};

struct Connection {
    int family = 0;
    Endpoint local;
    Endpoint peer;
};

Result<Endpoint> endpoint_of(const sockaddr_storage& address, int family) {
    Endpoint out;
    if (address.ss_family != family) return Error("the two ends of the connection differ in address family");
    if (family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(out.words.data(), &v4.sin_addr, sizeof v4.sin_addr);
        out.port = v4.sin_port;
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(out.words.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
        out.port = v6.sin6_port;
    }
    return out;
}

Result<Connection> connection_of(int fd) {
    int protocol = 0;
    socklen_t length = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0) return errno_error();
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return errno_error();
    if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || protocol != IPPROTO_TCP)
        return Error("not a TCP connection");
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return errno_error();
    Connection out;
    out.family = local.ss_family;
    out.local = TRY(endpoint_of(local, out.family));
    out.peer = TRY(endpoint_of(peer, out.family));
    return out;
}

// The uid the kernel reports counts only while some process still holds the socket (it has an
// inode): once its program has closed it, the connection soon lives on as a TIME_WAIT entry that
// reports uid 0, so a peer that closes straight after sending would pass for root.
Result<uid_t> owner_if_open(unsigned long inode, uid_t uid) {
    if (inode == 0) return Error("peer socket already closed");
    return uid;
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// Asks for the one socket whose own end is `connection.peer` and whose far end is us: an exact
// look-up, not a dump of every socket.
DiagRequest diag_request_for(const Connection& connection) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = uint8_t(connection.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = connection.peer.port;
    request.body.id.idiag_dport = connection.local.port;
    std::memcpy(request.body.id.idiag_src, connection.peer.words.data(), sizeof request.body.id.idiag_src);
    std::memcpy(request.body.id.idiag_dst, connection.local.words.data(), sizeof request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

std::string proc_net_endpoint(const Endpoint& endpoint, int family) {
    std::string out;
    for (size_t i = 0; i < (family == AF_INET ? 1u : 4u); ++i) out += fmt::format("{:08X}", endpoint.words[i]);
    return out + fmt::format(":{:04X}", ntohs(endpoint.port));
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        size_t end = line.find(' ');
        out.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return out;
}

std::optional<unsigned long> number_of(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(copy.c_str(), &end, base);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

// What the socket diagnostics said: an owner, a definite refusal (the socket is closed or not
// there), or that they could not be asked at all (no such netlink family here), when
// /proc/net may still answer.
struct DiagAnswer {
    Result<uid_t> owner;
    bool asked = true;
};

DiagAnswer ask_sock_diag(const Connection& connection) {
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink) return {errno_error(), false};
    // The kernel answers within the send; the limit only guards against an answer that never comes.
    timeval limit{1, 0};
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    DiagRequest request = diag_request_for(connection);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return {errno_error(), false};
    alignas(nlmsghdr) char answer[8192];
    ssize_t received;
    do received = ::recv(netlink.get(), answer, sizeof answer, 0);
    while (received < 0 && errno == EINTR);
    if (received < 0) return {errno_error(), false};

    int left = int(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
            int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            if (code == ENOENT) return {Error("peer socket not found")};
            return {errno_error(code), false};
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (found->id.idiag_sport != connection.peer.port || found->id.idiag_dport != connection.local.port) continue;
        return {owner_if_open(found->idiag_inode, found->idiag_uid)};
    }
    return {Error("no usable answer from the socket diagnostics"), false};
}

Result<uid_t> read_proc_net(const Connection& connection) {
    const char* table = connection.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    std::string text = TRY(read_file_bytes(table).context(fmt::format("reading {}", table)));
    const std::string peer = proc_net_endpoint(connection.peer, connection.family);
    const std::string local = proc_net_endpoint(connection.local, connection.family);
    // Columns: slot, local address, remote address, state, queues, timer, retransmits, uid,
    // timeout, inode, ...
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        auto fields = fields_of(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (fields.size() < 10 || fields[1] != peer || fields[2] != local) continue;
        auto uid = number_of(fields[7], 10);
        auto inode = number_of(fields[9], 10);
        if (!uid || !inode) return Error(fmt::format("unreadable line in {}", table));
        return owner_if_open(*inode, uid_t(*uid));
    }
    return Error("peer socket not found");
}

}  // namespace

Result<uid_t> socket_peer_owner_by_sock_diag(int fd) {
    Connection connection = TRY(connection_of(fd));
    return ask_sock_diag(connection).owner;
}

Result<uid_t> socket_peer_owner_by_proc_net(int fd) {
    Connection connection = TRY(connection_of(fd));
    return read_proc_net(connection);
}

Result<uid_t> socket_peer_owner(int fd) {
    Connection connection = TRY(connection_of(fd));
    DiagAnswer diagnosed = ask_sock_diag(connection);
    if (diagnosed.asked) return std::move(diagnosed.owner);
    return read_proc_net(connection).context(
        fmt::format("socket diagnostics failed ({}), then /proc/net", diagnosed.owner.error().message()));
}

}  // namespace halvo
