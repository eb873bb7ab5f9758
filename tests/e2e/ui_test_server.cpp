// Serves the embedded asset table on 127.0.0.1 exactly as the shell does (the shell's own bytes,
// the security policy header, fresh nonces, the fallbacks), so that browsers other than our own
// window can load the pages.
//   halvo-ui-test-server [--port N] [--fake-bridge FILE]
// Prints "listening on PORT" once it accepts connections. With --fake-bridge, every HTML page gets
// a first script in its head that loads FILE (served at /__test__/fake-bridge.js): WebDriver has no
// way to run a script before the page's own, and the page needs its bridge from the start.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/page_server.h"
#include "support/test_support.h"

namespace {

constexpr const char* k_fake_bridge_path = "/__test__/fake-bridge.js";

// The shell's own scheme has no time limits. With the library's five seconds, a loaded machine
// lost page assets: a connection the browser opened ahead and left unused that long was closed,
// and so was one whose large answer it did not read for as long. Two minutes, the page tests' own
// limit for any wait.
constexpr time_t k_connection_wait_seconds = 120;
// A connection holds a thread while it waits for its first request: threads for every connection of
// the pages a test file has open at once (six a page and those opened ahead), not the library's eight.
constexpr size_t k_server_threads = 64;
// One request a connection, as the shell's own scheme has no connections to keep. Kept open after an
// answer, a page's idle connections held up its next requests in Chromium on a loaded machine until
// the server closed them (a page's load stalled for the whole wait, two minutes); closed at once,
// the page tests ran in a fifth of the time on two busy cores.
constexpr size_t k_requests_per_connection = 1;

std::string with_fake_bridge(std::string html) {
    auto head = html.find("<head>");
    if (head == std::string::npos) return html;
    html.insert(head + 6, std::string("\n<script src=\"") + k_fake_bridge_path + "\"></script>");
    return html;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string fake_bridge;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--port") port = std::atoi(argv[i + 1]);
        else if (flag == "--fake-bridge") fake_bridge = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: halvo-ui-test-server [--port N] [--fake-bridge FILE]\n");
            return 2;
        }
    }

    httplib::Server server;
    // The diagram library comes as chunks fetched one after another; with Nagle's algorithm each small
    // response waited on the browser's delayed acknowledgement (about 45 ms a chunk here), a wait
    // the shell's own scheme does not have.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(k_connection_wait_seconds);
    server.set_keep_alive_max_count(k_requests_per_connection);
    server.set_read_timeout(k_connection_wait_seconds);
    server.set_write_timeout(k_connection_wait_seconds);
    server.new_task_queue = [] { return new httplib::ThreadPool(k_server_threads); };
    // The shell sends the assets as they are, and so does this server. The packaged library is
    // built with on-the-fly compression, which brotlis the 3 MB diagram bundle at top quality for
    // every client that accepts it (seconds in Chromium): no request asks for an encoding here.
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        // The library owns the request and reads the header only after routing.
        const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        if (!fake_bridge.empty() && request.path == k_fake_bridge_path) {
            // Read per request so that an edited fake is picked up without a restart.
            response.set_content(halvo::testing::read_file(fake_bridge), "text/javascript");
            return;
        }
        std::string path = request.path;
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        auto served = halvo::serve_embedded_asset(path);
        if (!served) {
            response.status = 404;
            return;
        }
        std::string body = std::move(served->body);
        if (!fake_bridge.empty() && served->content_type.rfind("text/html", 0) == 0) body = with_fake_bridge(std::move(body));
        if (!served->security_policy.empty()) response.set_header("Content-Security-Policy", served->security_policy);
        response.set_header("Cache-Control", "no-store");
        response.set_content(body, served->content_type);
    });
    int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("listening on %d\n", bound);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
