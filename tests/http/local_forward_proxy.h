// A small HTTP forward proxy on 127.0.0.1, standing in for one that http_proxy names. It reads
// absolute-form request lines ("GET http://host:port/path HTTP/1.1"), answers the hosts a test
// gave it a handler for itself, forwards requests for 127.0.0.1 to the servers here, and answers
// 502 for any other host: a test sends nothing off this machine, even when the code under test
// lets a hop through. Handlers run on the server's threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "http/local_server.h"

namespace halvo::testing {

class LocalForwardProxy {
public:
    LocalForwardProxy() {
        m_local.server().Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            relay(request, response);
        });
    }

    // Requests for `host` (no port) are answered by `handler` instead of being forwarded.
    void answer(const std::string& host, httplib::Server::Handler handler) {
        std::lock_guard lock(m_mutex);
        m_handlers[host] = std::move(handler);
    }

    // Every request target received, in order ("http://127.0.0.1:8080/secret").
    std::vector<std::string> targets() const {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

    std::string url() const { return m_local.base_url(); }

private:
    void relay(const httplib::Request& request, httplib::Response& response) {
        const std::string& target = request.target;
        httplib::Server::Handler handler;
        {
            std::lock_guard lock(m_mutex);
            m_targets.push_back(target);
            auto found = m_handlers.find(request.get_header_value("Host"));
            if (found != m_handlers.end()) handler = found->second;
        }
        if (handler) return handler(request, response);

        const std::string prefix = "http://127.0.0.1:";
        size_t path = target.find('/', prefix.size());
        if (!target.starts_with(prefix) || path == std::string::npos) {
            response.status = 502;
            response.set_content("the stand-in proxy reaches only 127.0.0.1", "text/plain");
            return;
        }
        httplib::Client client("127.0.0.1", std::stoi(target.substr(prefix.size(), path - prefix.size())));
        auto forwarded = client.Get(target.substr(path).c_str());
        if (!forwarded) {
            response.status = 502;
            return;
        }
        response.status = forwarded->status;
        response.set_content(forwarded->body, forwarded->get_header_value("Content-Type").c_str());
        if (forwarded->has_header("Location")) response.set_header("Location", forwarded->get_header_value("Location"));
    }

    mutable std::mutex m_mutex;
    std::map<std::string, httplib::Server::Handler> m_handlers;
    std::vector<std::string> m_targets;
    LocalServer m_local;  // last: its threads stop before the members they use go away
};

}  // namespace halvo::testing
