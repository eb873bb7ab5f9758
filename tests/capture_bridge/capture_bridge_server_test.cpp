/*
 * Runs a real capture bridge on a loopback port and talks to it over plain sockets, so requests
 * can be split, cut short, malformed or slow in ways an HTTP client would not allow. The fixture
 * binds the bridge and serves it on its own thread; exchange connects, sends the pieces, reads
 * until the bridge closes the connection and splits the answer. The tests then compare status,
 * head and body, and look in the database to see whether a note was written. The last test covers
 * the token file without using the connection.
 */
#include "capture_bridge/capture_bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "capture_bridge/capture_bridge_test_support.h"
#include "capture_bridge/connect_as_user.h"
#include "capture_bridge/capture_token.h"
#include "core/unique_fd.h"

namespace halvo {
namespace {

const std::string k_token(64, 'a');

// The kernel completes a loopback connection from the listen queue, so returning from here does
// not mean that the bridge has accepted it yet. The check is EXPECT because ASSERT cannot be used
// in a function that returns a value.
UniqueFd connect_to(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test program.
        // That error is not reported, since the bridge may answer and close before it has been
        // sent everything.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(size_t(n));
    }
}

// Returns only when the peer closes or the connection fails, and keeps what arrived before that.
// It relies on the bridge closing after each answer.
std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, size_t(n));
    return out;
}

struct Response {
    std::string status_line;
    std::string head;
    std::string body;
};

// The head keeps its closing blank line, so the tests can compare it to the last byte. Without a
// blank line all the input is head and the body is empty; a connection closed unanswered gives
// three empty strings.
Response split(const std::string& raw) {
    Response out;
    size_t end = raw.find("\r\n\r\n");
    out.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 4);
    out.status_line = raw.substr(0, raw.find("\r\n"));
    if (end != std::string::npos) out.body = raw.substr(end + 4);
    return out;
}

// Each test gets its own bridge, started with default options. The destructor stops it before the
// base fixture, whose app the bridge uses, is torn down.
class CaptureBridgeServer : public testing::CaptureFixture {
protected:
    CaptureBridgeServer() { start({}); }
    ~CaptureBridgeServer() override { stop(); }

    // Port 0 lets the system pick a free port, which callers read back from the bridge. Call
    // stop() before starting again: assigning to a thread that is still joinable ends the program.
    void start(CaptureBridgeOptions options) {
        options.port = 0;
        auto bound = CaptureBridge::bind(app, k_token, options);
        ASSERT_TRUE(bound.ok()) << bound.error().message();
        bridge = bound.release_value();
        thread = std::thread([this] { bridge->serve(); });
    }
    void stop() {
        if (!bridge) return;
        // The order matters: stop() lets serve() return, join waits for that, and only then may
        // the bridge go, because the thread is still using it. After the reset a second call does
        // nothing, so a test may stop the bridge before the destructor does.
        bridge->stop();
        thread.join();
        bridge.reset();
    }

    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n"; }

    // Sends the pieces one write each, then (when asked) ends the sending side, and reads the answer.
    Response exchange(const std::vector<std::string>& pieces, bool end_sending = false) {
        return exchange_on(connect_to(bridge->port()), pieces, end_sending);
    }
    // Takes over the socket and closes it on return. Shutting down only the sending side tells the
    // bridge that no more is coming while the answer can still be read.
    Response exchange_on(UniqueFd fd, const std::vector<std::string>& pieces, bool end_sending = false) {
        for (const auto& piece : pieces) send_text(fd.get(), piece);
        if (end_sending) ::shutdown(fd.get(), SHUT_WR);
        return split(read_to_end(fd.get()));
    }

    // Each header passed in must end with its own line break, because Content-Length is appended
    // directly behind them.
    std::string capture(const std::string& headers, const std::string& body) {
        return "POST /capture HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::unique_ptr<CaptureBridge> bridge;
    std::thread thread;
};

TEST_F(CaptureBridgeServer, ReadsRequestsTheWayTheyArrive) {
    const std::string auth = "Authorization: Bearer " + k_token + "\r\nContent-Type: application/json\r\n";
    const std::string health = R"({"host":"127.0.0.1","ok":true,"port":)" + std::to_string(bridge->port()) + "}";
    // This error comes after the authorization and JSON steps, so a case that expects it shows
    // that its body was accepted and parsed.
    const std::string no_source = R"({"error":"capture must include either content or a url","ok":false})";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool end_sending;
        std::string status_line;
        std::string body;
    };
    // Several cases rest on exact counts. The body after +12 is 12 bytes long. With a length of
    // 10, the 7 bytes of {"a":1} and three blanks are read, and the x's behind them would have
    // broken the JSON. 5242881 is 5 * 1024 * 1024 + 1. In the last case the request line and "X: "
    // take 25 bytes, so the fill brings the head to 65537, one over 65536. A blank before the
    // colon leaves the request without a length, so its body counts as empty.
    const Case cases[] = {
        {"head split anywhere", {"GE", "T /hea", "lth?x=1 HTTP/1.1\r\nHo", host().substr(2), "\r\n"}, false,
         "HTTP/1.1 200 OK", health},
        {"lower-case method", {"get /health HTTP/1.1\r\n" + host() + "\r\n"}, false, "HTTP/1.1 200 OK", health},
        {"GET on /capture", {"GET /capture HTTP/1.1\r\n" + host() + "\r\n"}, false, "HTTP/1.1 404 Not Found",
         R"({"error":"not found","ok":false})"},
        {"POST on /health", {"POST /health HTTP/1.1\r\n" + host() + "\r\n"}, false, "HTTP/1.1 404 Not Found",
         R"({"error":"not found","ok":false})"},
        {"+12 is 12", {"POST /capture HTTP/1.1\r\n" + host() + auth + "Content-Length: +12\r\n\r\n" + R"({"kind":"x"})"}, false,
         "HTTP/1.1 400 Bad Request", no_source},
        {"-1", {"POST /capture HTTP/1.1\r\n" + host() + "Content-Length: -1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request",
         R"({"error":"invalid content-length","ok":false})"},
        {"1x", {"GET /health HTTP/1.1\r\n" + host() + "content-LENGTH: 1x\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request",
         R"({"error":"invalid content-length","ok":false})"},
        {"empty length", {"GET /health HTTP/1.1\r\n" + host() + "Content-Length:\r\n\r\n"}, false,
         "HTTP/1.1 400 Bad Request", R"({"error":"invalid content-length","ok":false})"},
        {"blank before the colon is another header",
         {"POST /capture HTTP/1.1\r\n" + host() + auth + "Content-Length : 2\r\n\r\n{}"}, false, "HTTP/1.1 400 Bad Request",
         R"({"error":"EOF while parsing a value at line 1 column 0","ok":false})"},
        {"only the declared bytes are read",
         {"POST /capture HTTP/1.1\r\n" + host() + auth + "Content-Length: 10\r\n\r\n{\"a\":1}   xxxxx"}, false,
         "HTTP/1.1 400 Bad Request", no_source},
        {"5242881 refused before the body", {"POST /capture HTTP/1.1\r\n" + host() + auth + "Content-Length: 5242881\r\n\r\n"},
         false, "HTTP/1.1 413 Payload Too Large", R"({"error":"request body too large","ok":false})"},
        {"closed before the body", {"POST /capture HTTP/1.1\r\n" + host() + auth + "Content-Length: 5\r\n\r\n{"}, true,
         "HTTP/1.1 400 Bad Request", R"({"error":"connection closed before body completed","ok":false})"},
        {"closed before the head", {"GET /health HTTP/1.1\r\n"}, true, "HTTP/1.1 400 Bad Request",
         R"({"error":"connection closed before request completed","ok":false})"},
        {"head not utf-8", {"GET /h\xFF HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request",
         R"({"error":"request headers must be utf-8","ok":false})"},
        {"no method", {"\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request", R"({"error":"missing http method","ok":false})"},
        {"no path", {"GET\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request", R"({"error":"missing request path","ok":false})"},
        // Exactly one byte past the limit, so the bridge has read all that was sent when it answers.
        {"head too large", {"GET /health HTTP/1.1\r\nX: " + std::string(65537 - 25, 'a')}, false,
         "HTTP/1.1 431 Request Header Fields Too Large", R"({"error":"request headers too large","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = exchange(c.pieces, c.end_sending);
        EXPECT_EQ(response.status_line, c.status_line);
        EXPECT_EQ(response.body, c.body);
        EXPECT_NE(response.head.find("Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(c.body.size()) + "\r\n"),
                  std::string::npos)
            << response.head;
        EXPECT_TRUE(response.head.ends_with("Connection: close\r\n\r\n")) << response.head;
    }
    // Joining an empty string turns the count into text, which is what scalar is compared with.
    // None of the requests above may leave a note behind.
    EXPECT_EQ(scalar("SELECT count(*) || '' FROM files"), "0");
}

TEST_F(CaptureBridgeServer, PreflightEchoesOnlyExtensionOrigins) {
    auto response = exchange({"OPTIONS /any/path HTTP/1.1\r\n" + host() + "Origin: moz-extension://abc-123\r\n\r\n"});
    // The whole head is compared, so the order of the headers counts too.
    EXPECT_EQ(response.head,
              "HTTP/1.1 204 No Content\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 0\r\n"
              "Access-Control-Allow-Origin: moz-extension://abc-123\r\nVary: Origin\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(response.body, "");
    auto foreign = exchange({"OPTIONS / HTTP/1.1\r\n" + host() + "Origin: https://example.com\r\n\r\n"});
    EXPECT_EQ(foreign.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(foreign.head.find("Access-Control-Allow-Origin"), std::string::npos);
}

TEST_F(CaptureBridgeServer, OnlyExtensionsAndTokenHoldersWriteNotes) {
    const std::string json = "Content-Type: application/json\r\n";
    const std::string body = R"({"content":"captured text","title":"Access"})";
    struct Case {
        const char* name;
        std::string headers;
        std::string status_line;
        std::string error;  // empty: a note is written
    };
    // The first row has no token either, yet gets 403 and not 401: a foreign origin is refused
    // before the missing token matters. A foreign host is refused even with the right token. An
    // extension origin is enough without a token, a charset after the content type is accepted,
    // and the host name is compared without regard to case.
    const Case cases[] = {
        {"web page origin", host() + json + "Origin: https://example.com\r\n", "HTTP/1.1 403 Forbidden", "origin not allowed"},
        {"null origin", host() + json + "Origin: null\r\n", "HTTP/1.1 403 Forbidden", "origin not allowed"},
        {"no token", host() + json, "HTTP/1.1 401 Unauthorized", "capture token required"},
        {"wrong token", host() + json + "Authorization: Bearer " + std::string(64, 'b') + "\r\n", "HTTP/1.1 401 Unauthorized",
         "capture token required"},
        {"text/plain", host() + "Content-Type: text/plain\r\nAuthorization: Bearer " + k_token + "\r\n",
         "HTTP/1.1 415 Unsupported Media Type", "capture must be sent as application/json"},
        {"foreign host", "Host: attacker.example:" + std::to_string(bridge->port()) + "\r\n" + json + "Authorization: Bearer " +
                             k_token + "\r\n",
         "HTTP/1.1 403 Forbidden", "host not allowed"},
        {"extension origin", host() + "Content-Type: application/json; charset=utf-8\r\nOrigin: chrome-extension://abc\r\n",
         "HTTP/1.1 200 OK", ""},
        {"right token", "Host: LOCALHOST:" + std::to_string(bridge->port()) + "\r\n" + json + "Authorization: Bearer " +
                            k_token + "\r\n",
         "HTTP/1.1 200 OK", ""},
    };
    int written = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = exchange({capture(c.headers, body)});
        EXPECT_EQ(response.status_line, c.status_line);
        if (!c.error.empty()) {
            EXPECT_EQ(response.body, R"({"error":")" + c.error + R"(","ok":false})");
            continue;
        }
        ++written;
        // The page id is not known beforehand, so it is taken from the answer and put into the
        // expected text. Comparing text instead of parsed JSON also pins the key order.
        auto answer = nlohmann::json::parse(response.body);
        EXPECT_EQ(response.body, R"({"ok":true,"pageId":")" + answer["pageId"].get<std::string>() +
                                     R"(","sourceKind":"browser_article","title":"Access"})");
    }
    EXPECT_EQ(scalar("SELECT count(*) || '' FROM files"), std::to_string(written));
    // Guards against both sides of the check above being too low because an accepted case was lost
    // from the table.
    EXPECT_EQ(written, 2);
    auto health = exchange({"GET /health HTTP/1.1\r\n" + host() + "\r\n"});
    EXPECT_EQ(health.status_line, "HTTP/1.1 200 OK");  // no token needed
}

// Any local user can reach the port and claim an extension's origin; only the programs of the
// user running the bridge may write notes, have pages fetched or raise the window.
TEST_F(CaptureBridgeServer, ServesOnlyItsOwnUsersPrograms) {
    const std::string request = capture(host() + "Content-Type: application/json\r\nOrigin: chrome-extension://abc\r\n",
                                        R"({"content":"captured text","title":"Mine"})");
    const std::string own = std::to_string(::geteuid());
    struct Case {
        const char* name;
        bool other_user;
        std::string status_line;
        std::string body;  // empty: a note is written
        std::string logged;
    };
    // The refused case comes first because the checks count notes and windows over the whole test:
    // zero after it, then one after this user's request.
    const Case cases[] = {
        {"another user", true, "HTTP/1.1 403 Forbidden", R"({"error":"connection from another user","ok":false})",
         "[capture bridge] refused a connection of uid 65534 (the bridge serves uid " + own + ")\n"},
        {"this user", false, "HTTP/1.1 200 OK", "", ""},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can take on another uid. The remaining case still runs, and the test is marked
        // as skipped at the end.
        if (c.other_user && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        // The bridge looks at the peer as soon as it accepts, before anything is sent.
        ::testing::internal::CaptureStderr();
        std::optional<UniqueFd> fd = c.other_user ? testing::connect_as_user(testing::k_nobody, bridge->port())
                                                  : std::optional<UniqueFd>(connect_to(bridge->port()));
        auto response = fd ? exchange_on(std::move(*fd), {request}) : Response{};
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
        // Checked only after the capture has ended; returning earlier would leave standard error
        // captured for the tests that follow.
        ASSERT_TRUE(fd);
        EXPECT_EQ(response.status_line, c.status_line);
        if (!c.body.empty()) {
            EXPECT_EQ(response.body, c.body);
            EXPECT_EQ(scalar("SELECT count(*) || '' FROM files"), "0");
            EXPECT_TRUE(emitter->events().empty());
            EXPECT_EQ(windows_shown, 0);
        } else {
            EXPECT_NE(response.body.find(R"("title":"Mine")"), std::string::npos) << response.body;
            EXPECT_EQ(scalar("SELECT count(*) || '' FROM files"), "1");
            EXPECT_EQ(windows_shown, 1);
        }
    }
    if (skipped) GTEST_SKIP() << "connecting as another user needs root";
}

TEST_F(CaptureBridgeServer, SilentTricklingAndSurplusConnectionsDoNotHoldTheBridge) {
    stop();
    CaptureBridgeOptions options;
    options.request_timeout = std::chrono::milliseconds(300);
    options.max_connections = 2;
    start(options);
    // Sends nothing at all, so only the bridge's own time limit can end the wait.
    auto silent = exchange({});
    EXPECT_EQ(silent.status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(silent.body, R"({"error":"request timed out","ok":false})");

    // One byte whenever the bridge has let a moment pass unanswered: every read gets its byte
    // quickly, but the head is nowhere near complete when the request's time is up.
    UniqueFd trickling = connect_to(bridge->port());
    // The padding makes the head more than 250 bytes long. At one byte per 50 ms it would take
    // over 12 seconds, far beyond the 300 ms limit.
    const std::string head = "GET /health HTTP/1.1\r\n" + host() + "X-Slow: " + std::string(200, 'a') + "\r\n\r\n";
    pollfd answered{trickling.get(), POLLIN, 0};
    // poll returns 0 when 50 ms pass without an answer, and one more byte goes out. Once the
    // answer is there the loop ends, so no further bytes are sent to a connection being closed.
    for (size_t sent = 0; sent < head.size() && ::poll(&answered, 1, 50) == 0; ++sent) send_text(trickling.get(), head.substr(sent, 1));
    auto trickled = split(read_to_end(trickling.get()));
    EXPECT_EQ(trickled.status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(trickled.body, R"({"error":"request timed out","ok":false})");

    stop();
    // Long enough that the two idle connections keep their places while the third is tried. The
    // limit of two connections carries over in the same options.
    options.request_timeout = std::chrono::seconds(20);
    start(options);
    UniqueFd first = connect_to(bridge->port());
    UniqueFd second = connect_to(bridge->port());
    // The third is accepted after the two idle ones and closed at once, unanswered.
    EXPECT_EQ(exchange({"GET /health HTTP/1.1\r\n" + host() + "\r\n"}).head, "");
    ::shutdown(first.get(), SHUT_WR);
    ::shutdown(second.get(), SHUT_WR);
    // Ending the sending side makes each idle request incomplete. The 400 shows that both were
    // being served, not turned away like the third.
    EXPECT_EQ(split(read_to_end(first.get())).status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(split(read_to_end(second.get())).status_line, "HTTP/1.1 400 Bad Request");
    // A place may become free slightly after its connection has been answered, so a new request
    // can still be turned away at first and is repeated until it succeeds.
    EXPECT_TRUE(testing::eventually(
        [&] { return exchange({"GET /health HTTP/1.1\r\n" + host() + "\r\n"}).status_line == "HTTP/1.1 200 OK"; }));
}

TEST_F(CaptureBridgeServer, TokenIsMadeOnceAndPrivate) {
    ASSERT_OK_AND_ASSIGN(auto token, load_or_create_capture_token(m_temp.path()));
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto file = m_temp / "capture-token";
    // The token file may be read and written by its owner and by nobody else (mode 0600).
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_OK_AND_ASSIGN(auto again, load_or_create_capture_token(m_temp.path()));
    EXPECT_EQ(again, token);
    // A file with unusable content is an error; it is not quietly replaced by a new token.
    testing::write_file(file, "short");
    EXPECT_FALSE(load_or_create_capture_token(m_temp.path()).ok());

    EXPECT_TRUE(capture_token_matches(token, token));
    EXPECT_FALSE(capture_token_matches(token, token.substr(1)));
    EXPECT_FALSE(capture_token_matches("", ""));
}

}  // namespace
}  // namespace halvo
