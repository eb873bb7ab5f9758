#include "platform/instance_channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

namespace halvo {

namespace {

Error errno_error(const std::string& what) { return Error(std::strerror(errno)).context(what); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return Error("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// One line from the socket, waiting at most `timeout_ms` in total.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.size() < 4096) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Result<void> hand_over(const std::filesystem::path& socket_path, const std::string& request) {
    if (request.find('\n') != std::string::npos) return Error("a request to the running Halvo process is one line");
    if (request.size() > k_instance_request_limit)
        return Error("a request of " + std::to_string(request.size()) + " bytes is longer than the running Halvo process takes (" +
                     std::to_string(k_instance_request_limit) + ")");
    auto address = TRY(socket_address(socket_path));
    // The running process may still be between taking its lock and binding the socket.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return errno_error("creating socket");
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // A long request fills the socket's buffer; a process that stopped reading must not
            // hold this launch for ever.
            timeval send_limit{5, 0};
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            if (!write_all(fd.get(), request + "\n")) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("the running Halvo process did not answer");
                return errno_error("writing to the running Halvo process");
            }
            auto answer = read_line(fd.get(), 5000);
            if (answer == "ok") return {};
            if (answer == "too long") return Error("the running Halvo process refused the request as too long");
            return Error("the running Halvo process did not answer");
        }
        if (std::chrono::steady_clock::now() >= deadline) return Error("the running Halvo process did not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace

// A connected peer whose request line is still arriving.
struct InstanceChannel::Peer {
    enum class Outcome { Reading, Whole, TooLong, Failed };
    InstanceChannel* channel = nullptr;
    UniqueFd fd;
    std::string line;
    Outcome outcome = Outcome::Reading;
    unsigned read_source = 0;
    unsigned timeout_source = 0;

    // Reads what has arrived without waiting; false while the line is still coming.
    bool read_available();
};

InstanceChannel::InstanceChannel(UniqueFd lock, UniqueFd socket, std::filesystem::path socket_path)
    : m_lock(std::move(lock)), m_socket(std::move(socket)), m_socket_path(std::move(socket_path)) {}

InstanceChannel::~InstanceChannel() {
    if (m_source) g_source_remove(m_source);
    for (const auto& peer : m_peers) {
        if (peer->read_source) g_source_remove(peer->read_source);
        if (peer->timeout_source) g_source_remove(peer->timeout_source);
    }
    // Still holding the lock: no other process can have bound this path in the meantime.
    ::unlink(m_socket_path.c_str());
}

void InstanceChannel::listen(std::function<void(const std::string&)> on_request) {
    m_on_request = std::move(on_request);
    if (m_source) return;
    m_source = g_unix_fd_add(m_socket.get(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceChannel::on_ready), this);
}

namespace {

// Silence allowed between two pieces of a request.
constexpr unsigned k_peer_silence_ms = 1000;

}  // namespace

bool InstanceChannel::Peer::read_available() {
    char buffer[64 * 1024];
    // A turn of the main loop reads at most this much, so a fast peer cannot hold it.
    size_t budget = 1024 * 1024;
    while (budget > 0) {
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {  // failed, or closed before its line feed: what came may be cut
            if (outcome == Outcome::Reading) outcome = Outcome::Failed;
            return true;
        }
        budget -= std::min(budget, size_t(n));
        std::string_view got(buffer, size_t(n));
        const size_t end = got.find('\n');
        if (end != std::string_view::npos) got = got.substr(0, end);
        // Past the limit the rest of the line is read and let go, so the peer hears why.
        if (outcome == Outcome::Reading && line.size() + got.size() > k_instance_request_limit) {
            outcome = Outcome::TooLong;
            line = std::string();
        }
        if (outcome == Outcome::Reading) line.append(got);
        if (end != std::string_view::npos) {
            if (outcome == Outcome::Reading) outcome = Outcome::Whole;
            return true;
        }
    }
    return false;
}

int InstanceChannel::on_ready(int fd, unsigned, void* data) {
    auto* self = static_cast<InstanceChannel*>(data);
    UniqueFd client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return G_SOURCE_CONTINUE;
    ucred peer_credentials{};
    socklen_t size = sizeof peer_credentials;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer_credentials, &size) != 0 ||
        peer_credentials.uid != ::getuid()) {
        return G_SOURCE_CONTINUE;
    }
    auto peer = std::make_unique<Peer>();
    peer->channel = self;
    peer->fd = std::move(client);
    peer->read_source = g_unix_fd_add(peer->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      reinterpret_cast<GUnixFDSourceFunc>(&InstanceChannel::on_peer_readable),
                                      peer.get());
    peer->timeout_source = g_timeout_add(k_peer_silence_ms, &InstanceChannel::on_peer_timeout, peer.get());
    self->m_peers.push_back(std::move(peer));
    return G_SOURCE_CONTINUE;
}

int InstanceChannel::on_peer_readable(int, unsigned, void* data) {
    auto* peer = static_cast<Peer*>(data);
    if (!peer->read_available()) {
        // Still arriving: the peer's allowance of silence starts again.
        if (peer->timeout_source) g_source_remove(peer->timeout_source);
        peer->timeout_source = g_timeout_add(k_peer_silence_ms, &InstanceChannel::on_peer_timeout, peer);
        return G_SOURCE_CONTINUE;
    }
    peer->read_source = 0;  // removed by returning G_SOURCE_REMOVE
    peer->channel->finish(*peer);
    return G_SOURCE_REMOVE;
}

int InstanceChannel::on_peer_timeout(void* data) {
    auto* peer = static_cast<Peer*>(data);
    peer->timeout_source = 0;  // removed by returning G_SOURCE_REMOVE
    // A busy main loop may come here before it read what already arrived.
    (void)peer->read_available();
    peer->channel->finish(*peer);
    return G_SOURCE_REMOVE;
}

void InstanceChannel::finish(Peer& peer) {
    if (peer.read_source) g_source_remove(peer.read_source);
    if (peer.timeout_source) g_source_remove(peer.timeout_source);
    peer.read_source = peer.timeout_source = 0;
    // The answers are short enough for a fresh connection's send buffer: no waiting.
    switch (peer.outcome) {
    case Peer::Outcome::Whole:
        if (!peer.line.empty() && m_on_request) m_on_request(peer.line);
        (void)::send(peer.fd.get(), "ok\n", 3, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case Peer::Outcome::TooLong:
        std::fprintf(stderr, "[instance] request refused: longer than %zu bytes\n", k_instance_request_limit);
        (void)::send(peer.fd.get(), "too long\n", 9, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case Peer::Outcome::Reading:
    case Peer::Outcome::Failed:
        if (!peer.line.empty())
            std::fprintf(stderr, "[instance] unfinished request dropped after %zu bytes\n", peer.line.size());
        break;
    }
    std::erase_if(m_peers, [&](const std::unique_ptr<Peer>& held) { return held.get() == &peer; });
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir, const std::string& request) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return Error(ec.message()).context("creating " + data_dir.string());
    auto lock_path = data_dir / "instance.lock";
    auto socket_path = data_dir / "instance.sock";

    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return errno_error("opening " + lock_path.string());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return errno_error("locking " + lock_path.string());
        TRY(hand_over(socket_path, request));
        InstanceClaim claim;
        claim.handed_over = true;
        return claim;
    }

    // We hold the lock, so a socket file left here belongs to a process that is gone.
    ::unlink(socket_path.c_str());
    auto address = TRY(socket_address(socket_path));
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return errno_error("creating socket");
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0) return errno_error("binding " + socket_path.string());
    if (::listen(socket.get(), 8) != 0) return errno_error("listening on " + socket_path.string());
    InstanceClaim claim;
    claim.primary.reset(new InstanceChannel(std::move(lock), std::move(socket), socket_path));
    return claim;
}

}  // namespace halvo
