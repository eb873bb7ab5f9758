// One running process per application data folder. The first process holds an advisory lock on
// "instance.lock" in the folder and listens on the Unix socket "instance.sock" beside it; a later
// process for the same folder finds the lock taken, hands its request over the socket and exits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

// The longest request the channel carries, its line end not counted. A second launch's links
// come from its command line, itself at most a couple of MiB; JSON escapes can grow that a few
// times over.
inline constexpr size_t k_instance_request_limit = 8 * 1024 * 1024;

class InstanceChannel {
public:
    // The primary's view: the lock and the listening socket stay open as long as this object.
    // Requests are taken only after listen() on the main loop.
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;
    ~InstanceChannel();

    // Accepts connections on the GLib main loop; each request line is handed whole to `on_request`
    // on the main thread, then answered "ok". Connections of other users are refused. A peer is
    // read as its bytes arrive, never waited for, while the main loop goes on meanwhile. A request
    // is never handed over cut: one longer than k_instance_request_limit is answered "too long";
    // a peer that closes, or falls silent for a second, before its line feed is closed unanswered.
    // Either drop is reported with a line on standard error.
    void listen(std::function<void(const std::string& request)> on_request);

private:
    friend struct InstanceClaim;
    friend Result<struct InstanceClaim> claim_instance(const std::filesystem::path&, const std::string&);
    InstanceChannel(UniqueFd lock, UniqueFd socket, std::filesystem::path socket_path);
    struct Peer;
    static int on_ready(int fd, unsigned condition, void* data);
    static int on_peer_readable(int fd, unsigned condition, void* data);
    static int on_peer_timeout(void* data);
    // Answers the peer, hands its line over when whole, and forgets the peer (its object is freed).
    void finish(Peer& peer);

    UniqueFd m_lock;
    UniqueFd m_socket;
    std::filesystem::path m_socket_path;
    std::function<void(const std::string&)> m_on_request;
    unsigned m_source = 0;
    std::vector<std::unique_ptr<Peer>> m_peers;
};

struct InstanceClaim {
    // Set when this process is the first for the folder.
    std::unique_ptr<InstanceChannel> primary;
    // Otherwise true: the request was handed to the running process, which answered.
    bool handed_over = false;
};

// Creates the folder when missing, takes the lock or, when another process holds it, sends
// `request` (one line, e.g. "reopen") to it and waits up to 5 s for its answer.
// Errors: creating the folder, the lock file or the socket; a request with a line feed or longer
// than k_instance_request_limit; a running process that cannot be reached or takes too long ("the
// running Halvo process did not answer") or refuses the request.
Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir, const std::string& request);

}  // namespace halvo
