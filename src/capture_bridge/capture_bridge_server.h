// The capture bridge: a small HTTP/1.1 server on 127.0.0.1 (port 3778, or
// HALVO_CAPTURE_BRIDGE_PORT; 0 takes any free port) through which browser add-ons hand a captured
// page to the knowledge base. One request per connection, each on a thread of its own, every
// answer JSON: GET /health, POST /capture (the import of capture_import.h) and OPTIONS for the
// CORS preflight.
//
// Who may write: only programs of the user running the bridge. A connection whose peer socket
// belongs to another user, or whose owner cannot be told (socket_peer_owner.h), gets 403 before
// a byte of it is read, and a line on standard error; any local user can reach a loopback port,
// and an Origin header is only a claim. Then, a request that carries an Origin is served only
// for browser-extension origins (chrome-extension, moz-extension, safari-web-extension), which
// are echoed back in place of a wildcard; any other origin, "null" included, gets 403. POST
// /capture without an Origin needs "Authorization: Bearer {token}" with the install's capture
// token (401 otherwise), and every capture must be application/json (415). The Host must be
// 127.0.0.1 or localhost with the bridge's port (403), so a page on a rebound name cannot reach
// it. The whole request, head and body, must arrive within 30 s of the accept (408), however it
// trickles in, and past 32 open connections new ones are closed at once.
//
// Threads: serve() runs the accept loop on the calling thread; stop() may be called from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

class AppHandle;

inline constexpr uint16_t k_capture_bridge_port = 3778;

struct CaptureBridgeOptions {
    uint16_t port = k_capture_bridge_port;
    // From the accept until the last byte of the body; writing the answer has as long again.
    std::chrono::milliseconds request_timeout{30000};
    size_t max_connections = 32;
};

// The port of HALVO_CAPTURE_BRIDGE_PORT when it holds a number up to 65535, else 3778.
uint16_t capture_bridge_port_setting();

struct CaptureBridgeShared;

class CaptureBridge {
public:
    // Binds 127.0.0.1:{options.port} (address reuse, backlog 128, closed on exec).
    // Errors: the system's text of the bind.
    static Result<std::unique_ptr<CaptureBridge>> bind(std::shared_ptr<AppHandle> app, std::string token,
                                                       const CaptureBridgeOptions& options = {});
    CaptureBridge(const CaptureBridge&) = delete;
    CaptureBridge& operator=(const CaptureBridge&) = delete;
    ~CaptureBridge();

    uint16_t port() const;
    // Accepts until stop(); every connection is served by handle_capture_connection on a
    // detached thread, which keeps what it needs alive by itself.
    void serve();
    void stop();

private:
    explicit CaptureBridge(std::shared_ptr<CaptureBridgeShared> shared, UniqueFd listener);
    std::shared_ptr<CaptureBridgeShared> m_shared;
    UniqueFd m_listener;
    std::atomic<bool> m_stopping{false};
};

// Serves one accepted connection and closes it.
void handle_capture_connection(std::shared_ptr<CaptureBridgeShared> shared, UniqueFd stream);

// Loads the capture token from the data folder of the managed AppState and binds the configured
// port. Error: the bind's, after writing "[capture bridge] failed to bind 127.0.0.1:{port}:
// {error}" to standard error.
Result<std::unique_ptr<CaptureBridge>> bind_capture_bridge(std::shared_ptr<AppHandle> app);

}  // namespace halvo
