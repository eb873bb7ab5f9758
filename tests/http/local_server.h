// A cpp-httplib server on 127.0.0.1 with a free port, standing in for an outside service. It
// serves on its own thread until the object goes away. Handlers run on the server's threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace halvo::testing {

// Runs the accept loop of a bound `server` on a new thread and returns once it runs: stop() does
// nothing before that, so a server dropped at once would leave its thread in accept() for ever.
inline std::thread serve_in_background(httplib::Server& server) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([&server, ended] {
        server.listen_after_bind();
        *ended = true;
    });
    while (!server.is_running() && !*ended) std::this_thread::yield();
    return thread;
}

class LocalServer {
public:
    LocalServer() {
        // bind_to_any_port also listens, so requests made before the accept loop runs wait in
        // the backlog instead of failing.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = serve_in_background(m_server);
    }
    ~LocalServer() {
        m_server.stop();
        m_thread.join();
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    httplib::Server& server() { return m_server; }
    int port() const { return m_port; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace halvo::testing
