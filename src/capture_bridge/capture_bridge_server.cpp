/*
 * Turns loopback connections into one parsed request, one routed action and one written reply
 * each. The accept loop counts a connection in and hands it to a detached thread, which checks the
 * peer's owner, reads the head, applies the refusals in a fixed order, reads the body and only
 * then routes. A failure on that path comes back as a BridgeReply value, so the socket is written
 * in one place, after the request is decided. The threads share one CaptureBridgeShared, in which
 * only the atomic connection count changes once the bridge is bound.
 */
#include "capture_bridge/capture_bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture_bridge/capture_import.h"
#include "capture_bridge/capture_request.h"
#include "capture_bridge/capture_token.h"
#include "capture_bridge/socket_peer_owner.h"
#include "core/ascii.h"
#include "core/json_reader.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "state/app_handle.h"

namespace halvo {

// Held by shared_ptr from the bridge and from each connection thread, so it can outlive the
// bridge. bind() fills it before any such thread exists; the plain fields are then read without a
// lock and must not be changed later.
struct CaptureBridgeShared {
    std::shared_ptr<AppHandle> app;
    std::string token;
    uint16_t port = 0;
    CaptureBridgeOptions options;
    std::atomic<size_t> open_connections{0};
};

namespace {

constexpr size_t k_read_size = 4096;
// Tested after a read that did not complete the head, so the buffer may pass it by one read: at
// exactly 65536 bytes another 4096 are still taken.
constexpr size_t k_max_head = 65536;
// 5 × 1024 × 1024 bytes. It bounds both the declared length, before the body is read, and the
// bytes actually buffered.
constexpr uint64_t k_max_body = 5242880;

using Clock = std::chrono::steady_clock;

struct BridgeReply {
    uint16_t status = 200;
    std::string body;
};

// Gives every refusal the same shape, for example {"error":"not found","ok":false}.
BridgeReply error_reply(uint16_t status, std::string_view message) {
    return {status, dump_compact(nlohmann::json{{"error", message}, {"ok", false}})};
}

// Covers the statuses produced here. A status without a case would be sent as "OK", so a new one
// needs its own line.
std::string_view reason_phrase(uint16_t status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "OK";
    }
}

struct RequestHead {
    std::string method;
    std::string path;
    // Stays 0 without a Content-Length; the body is then taken as empty, whatever follows the
    // head.
    uint64_t declared_length = 0;
    // Optional, because a missing header and an empty one differ: an empty Origin is refused,
    // while a missing one leads to the token check.
    std::optional<std::string> origin;
    std::optional<std::string> host;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
};

// The digit test leaves overflow as the only way from_chars can fail. "+12" gives 12; "+", "1 2"
// and 18446744073709551616 (one past the 64-bit maximum) give none.
std::optional<uint64_t> parse_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t out = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
}

// The words are views into `text` and are valid only as long as its bytes are. Runs of blanks
// yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        if (size_t blank = white_space_prefix(text)) {
            text.remove_prefix(blank);
            continue;
        }
        // No blank starts at position 0 here, so the word has at least one byte and the outer loop
        // always advances.
        size_t end = 0;
        while (end < text.size() && !white_space_prefix(text.substr(end))) ++end;
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

// Reads the request line and the headers the bridge looks at; the last of a repeated header wins.
Result<RequestHead> parse_head(std::string_view block) {
    RequestHead head;
    // The block comes without its closing blank line, so npos means a request line with no
    // headers: substr then takes it all and the header loop is skipped.
    size_t line_end = block.find("\r\n");
    auto words = split_words(block.substr(0, line_end));
    if (words.empty()) return Error("missing http method");
    if (words.size() < 2) return Error("missing request path");
    // Upper-cased so that route() can compare exactly; "post" is served as POST.
    for (char c : words[0]) head.method += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    // The query is cut off: "/health?x=1" becomes "/health". Without a '?' the whole word is kept.
    head.path = std::string(words[1].substr(0, words[1].find('?')));
    // Each turn drops the line handled last with its CRLF. The final header has no CRLF after it,
    // so it sets line_end to npos, is still handled, and ends the loop.
    while (line_end != std::string_view::npos) {
        block.remove_prefix(line_end + 2);
        line_end = block.find("\r\n");
        std::string_view line = block.substr(0, line_end);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = ascii_lower(line.substr(0, colon));
        std::string value(trim_white_space(line.substr(colon + 1)));
        if (name == "content-length") {
            auto length = parse_length(value);
            // Ends the parse at once, so a valid repeat further down cannot make up for a
            // malformed length.
            if (!length) return Error("invalid content-length");
            head.declared_length = *length;
        } else if (name == "origin") {
            head.origin = std::move(value);
        } else if (name == "host") {
            head.host = std::move(value);
        } else if (name == "authorization") {
            head.authorization = std::move(value);
        } else if (name == "content-type") {
            head.content_type = std::move(value);
        }
    }
    return head;
}

bool is_extension_origin(std::string_view origin) {
    for (std::string_view scheme : {"chrome-extension://", "moz-extension://", "safari-web-extension://"})
        if (origin.starts_with(scheme) && origin.size() > scheme.size()) return true;
    return false;
}

// Compares the whole value, so "localhost" without the port fails, while "LocalHost:3778" passes
// on port 3778. `port` must be the port really bound, not the configured one, which may be 0.
bool host_allowed(const std::optional<std::string>& host, uint16_t port) {
    if (!host) return false;
    std::string value = ascii_lower(*host);
    return value == fmt::format("127.0.0.1:{}", port) || value == fmt::format("localhost:{}", port);
}

// Parameters and case are ignored: "Application/JSON; charset=utf-8" passes.
bool is_json(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    std::string_view type = *content_type;
    return ascii_lower(trim_white_space(type.substr(0, type.find(';')))) == "application/json";
}

bool bearer_matches(const std::optional<std::string>& authorization, std::string_view token) {
    // 7 is the length of "bearer " with its blank. The size test must come first, since substr(7)
    // throws on a shorter value.
    if (!authorization || authorization->size() < 7 || ascii_lower(authorization->substr(0, 7)) != "bearer ") return false;
    return capture_token_matches(token, trim_white_space(std::string_view(*authorization).substr(7)));
}

// One read of at most 4096 bytes appended to `buffer`; the failure reply when it fails, the peer
// has closed or the request's deadline has passed. The deadline is the request's, not the read's:
// a client sending a byte now and then must not hold its thread for longer.
std::optional<BridgeReply> read_more(int fd, Clock::time_point deadline, std::string& buffer,
                                     std::string_view closed_message) {
    char chunk[k_read_size] = {0};
    for (;;) {
        // Worked out anew on each turn, so interruptions and empty wake-ups do not extend the
        // wait. Rounding up turns 0.4 ms into 1 ms; truncation would give 0 and report a timeout
        // early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return error_reply(408, "request timed out");
        pollfd readable{fd, POLLIN, 0};
        // poll takes an int, so a longer wait is cut to INT_MAX and resumed by the loop.
        int ready = ::poll(&readable, 1, int(std::min<int64_t>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) return error_reply(400, std::strerror(errno));
        // Timeout or interruption: the next turn's deadline check decides whether this becomes a
        // 408.
        if (ready <= 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, size_t(n));
            return std::nullopt;
        }
        if (n == 0) return error_reply(400, closed_message);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return error_reply(400, std::strerror(errno));
    }
}

// Expects a request that has passed the checks of serve_request; it makes none of its own on host,
// origin or token. OPTIONS gets 204 on any path.
BridgeReply route(CaptureBridgeShared& shared, const RequestHead& head, std::string_view body) {
    if (head.method == "GET" && head.path == "/health")
        return {200, dump_compact(nlohmann::json{{"host", "127.0.0.1"}, {"ok", true}, {"port", shared.port}})};
    if (head.method == "OPTIONS") return {204, ""};
    if (head.method != "POST" || head.path != "/capture") return error_reply(404, "not found");
    auto request = read_capture_request(body);
    if (!request.ok()) return error_reply(400, request.error().message());
    auto summary = import_capture_request(*shared.app, *request);
    if (!summary.ok()) return error_reply(400, summary.error().message());
    return {200, dump_compact(nlohmann::json{
                     {"ok", true}, {"pageId", summary->pageId}, {"sourceKind", summary->sourceKind}, {"title", summary->title}})};
}

// `allowed_origin` is set as soon as the origin is accepted, so that later refusals such as 413 or
// 415 also carry the CORS header and the extension can read them. Failures before that point leave
// it empty.
BridgeReply serve_request(CaptureBridgeShared& shared, int fd, std::optional<std::string>& allowed_origin) {
    const Clock::time_point deadline = Clock::now() + shared.options.request_timeout;
    std::string head_buffer;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        if (auto failed = read_more(fd, deadline, head_buffer, "connection closed before request completed")) return *failed;
        // Searches the whole buffer again, because the terminator may be split between reads, for
        // example "\r\n\r" and then "\n".
        head_end = head_buffer.find("\r\n\r\n");
        if (head_end == std::string::npos && head_buffer.size() > k_max_head) return error_reply(431, "request headers too large");
    }
    std::string_view block(head_buffer.data(), head_end);
    if (!is_valid_utf8(block)) return error_reply(400, "request headers must be utf-8");
    auto parsed = parse_head(block);
    if (!parsed.ok()) return error_reply(400, parsed.error().message());
    const RequestHead& head = *parsed;

    // Applies to every method and path, /health and OPTIONS included.
    if (!host_allowed(head.host, shared.port)) return error_reply(403, "host not allowed");
    if (head.origin) {
        if (!is_extension_origin(*head.origin)) return error_reply(403, "origin not allowed");
        allowed_origin = head.origin;
    }
    if (head.declared_length > k_max_body) return error_reply(413, "request body too large");
    // Decided before the rest of the body is read, so a refused capture does not make the thread
    // wait for up to 5 MiB. A request lacking both token and JSON type gets the 401.
    if (head.method == "POST" && head.path == "/capture") {
        if (!head.origin && !bearer_matches(head.authorization, shared.token)) return error_reply(401, "capture token required");
        if (!is_json(head.content_type)) return error_reply(415, "capture must be sent as application/json");
    }

    // The reads that completed the head may already have brought the start of the body; it follows
    // the 4-byte terminator.
    std::string body = head_buffer.substr(head_end + 4);
    while (body.size() < head.declared_length) {
        if (auto failed = read_more(fd, deadline, body, "connection closed before body completed")) return *failed;
        // The declared length is within the limit by now, but a read can bring more than was
        // declared: 5242879 bytes plus a full read of 4096 ends here.
        if (body.size() > k_max_body) return error_reply(413, "request body too large");
    }
    // Cuts off bytes beyond the declared length, so they never reach the JSON reader.
    return route(shared, head, std::string_view(body).substr(0, head.declared_length));
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an EPIPE error; without it SIGPIPE would by default end the whole process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A send that runs into the SO_SNDTIMEO limit also ends here, as EAGAIN.
            return Error(std::strerror(errno));
        }
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

void write_reply(int fd, const BridgeReply& reply, const std::optional<std::string>& allowed_origin) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n",
                                   reply.status, reason_phrase(reply.status), reply.body.size());
    // The origin is echoed, so the answer differs by origin; Vary tells caches not to reuse it for
    // another one.
    if (allowed_origin) head += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *allowed_origin);
    head += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
            "Connection: close\r\n\r\n";
    auto written = write_all(fd, head);
    if (written.ok() && !reply.body.empty()) written = write_all(fd, reply.body);
    if (!written.ok()) std::fprintf(stderr, "[capture bridge] response error: %s\n", written.error().message().c_str());
}

// Splits the limit because tv_usec must stay below a million: 1500 ms gives 1 s and 500000 µs. A
// limit of 0 would mean no timeout at all.
void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The refusal for a peer that is not this user's program, or none when it is. Nothing of the
// connection has been read at this point, and nothing is.
std::optional<BridgeReply> refuse_foreign_peer(int fd) {
    const uid_t own = ::geteuid();
    auto owner = socket_peer_owner(fd);
    if (!owner.ok()) {
        std::fprintf(stderr, "[capture bridge] refused a connection whose owner is unknown: %s\n",
                     owner.error().message().c_str());
        return error_reply(403, "connection owner unknown");
    }
    if (*owner == own) return std::nullopt;
    std::fprintf(stderr, "[capture bridge] refused a connection of uid %u (the bridge serves uid %u)\n", unsigned(*owner),
                 unsigned(own));
    return error_reply(403, "connection from another user");
}

}  // namespace

// The whole text must be a number: "3778x", "-1" and "70000" all fall back to the default. Parsing
// into an unsigned lets 70000 be read and then refused, not wrapped by the cast.
uint16_t capture_bridge_port_setting() {
    const char* raw = std::getenv("HALVO_CAPTURE_BRIDGE_PORT");
    if (!raw || !*raw) return k_capture_bridge_port;
    unsigned value = 0;
    std::string_view text(raw);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return k_capture_bridge_port;
    return uint16_t(value);
}

void handle_capture_connection(std::shared_ptr<CaptureBridgeShared> shared, UniqueFd stream) {
    // Gives back the place that serve() counted before starting the thread, on every way out. The
    // reference holds because the `shared` parameter outlives this local.
    struct Release {
        CaptureBridgeShared& shared;
        ~Release() { shared.open_connections.fetch_sub(1); }
    } release{*shared};
    // Only sending needs a socket timeout; reads are bounded by the poll in read_more.
    set_timeout(stream.get(), SO_SNDTIMEO, shared->options.request_timeout);
    std::optional<std::string> allowed_origin;
    BridgeReply reply;
    try {
        if (auto refused = refuse_foreign_peer(stream.get())) reply = std::move(*refused);
        else reply = serve_request(*shared, stream.get(), allowed_origin);
    } catch (const std::exception& e) {
        // An exception leaving a detached thread would terminate the process, so it becomes a 400
        // for this client alone.
        reply = error_reply(400, e.what());
    }
    write_reply(stream.get(), reply, allowed_origin);
}

CaptureBridge::CaptureBridge(std::shared_ptr<CaptureBridgeShared> shared, UniqueFd listener)
    : m_shared(std::move(shared)), m_listener(std::move(listener)) {}

// Does not wait for serve(), which uses this object's members; serve() must have returned before
// the bridge is destroyed.
CaptureBridge::~CaptureBridge() { stop(); }

Result<std::unique_ptr<CaptureBridge>> CaptureBridge::bind(std::shared_ptr<AppHandle> app, std::string token,
                                                           const CaptureBridgeOptions& options) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return Error(std::strerror(errno));
    int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 128) != 0)
        return Error(std::strerror(errno));
    // Reads the address back, because with port 0 the system chose the port, and the Host check,
    // /health and port() need the real one.
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);

    auto shared = std::make_shared<CaptureBridgeShared>();
    shared->app = std::move(app);
    shared->token = std::move(token);
    shared->port = ntohs(address.sin_port);
    shared->options = options;
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<CaptureBridge>(new CaptureBridge(std::move(shared), std::move(listener)));
}

uint16_t CaptureBridge::port() const { return m_shared->port; }

void CaptureBridge::serve() {
    while (!m_stopping) {
        int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // After stop() the failed accept is the expected wake-up, not an error to report.
            if (m_stopping) break;
            if (errno != EINTR) std::fprintf(stderr, "[capture bridge] accept error: %s\n", std::strerror(errno));
            continue;
        }
        UniqueFd stream(fd);
        // A flood of idle connections must not take every thread: past the cap, close at once.
        if (m_shared->open_connections.fetch_add(1) >= m_shared->options.max_connections) {
            // fetch_add answers the count before this connection: with a cap of 32, the 33rd sees
            // 32 and takes its own increment back.
            m_shared->open_connections.fetch_sub(1);
            continue;
        }
        try {
            std::thread(handle_capture_connection, m_shared, std::move(stream)).detach();
        } catch (const std::system_error& e) {
            // The handler never ran, so its Release cannot return the place; without this, each
            // failed start would lower the cap for good.
            m_shared->open_connections.fetch_sub(1);
            std::fprintf(stderr, "[capture bridge] accept error: %s\n", e.what());
        }
    }
}

void CaptureBridge::stop() {
    // The flag is set before the shutdown, so the accept it wakes already sees it. Only the first
    // call goes on.
    if (m_stopping.exchange(true)) return;
    // Shuts down without closing: the descriptor number stays taken while serve() may still be
    // using it. Connections already accepted run to their end.
    if (m_listener) ::shutdown(m_listener.get(), SHUT_RDWR);
}

Result<std::unique_ptr<CaptureBridge>> bind_capture_bridge(std::shared_ptr<AppHandle> app) {
    const uint16_t port = capture_bridge_port_setting();
    std::string token;
    // Must come before `app` is moved into bind(). Without an AppState or a loadable token the
    // string stays empty and the bridge is bound all the same, so /health still answers.
    if (auto state = app->states().get<AppState>()) {
        auto loaded = load_or_create_capture_token(state->app_data_dir);
        if (loaded.ok()) token = loaded.release_value();
        else std::fprintf(stderr, "[capture bridge] %s\n", loaded.error().message().c_str());
    }
    CaptureBridgeOptions options;
    options.port = port;
    auto bridge = CaptureBridge::bind(std::move(app), std::move(token), options);
    if (!bridge.ok())
        std::fprintf(stderr, "[capture bridge] failed to bind 127.0.0.1:%u: %s\n", unsigned(port),
                     bridge.error().message().c_str());
    return bridge;
}

}  // namespace halvo
