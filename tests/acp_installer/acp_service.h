// A local HTTPS service standing in for the public ACP registry and the hosts of agent archives:
// the registry document and each file are set by the test. Points "HALVO_ACP_REGISTRY_URL" and
// "HALVO_ACP_CA_FILE" at it while it lives.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

#include "http/local_https_server.h"
#include "secure_storage/secret_env.h"

namespace halvo::testing {

// Requests are handled on the server's threads while the test changes the content, so m_registry
// and m_files are touched only under m_mutex and the request counter is atomic.
class AcpService {
public:
    AcpService() {
        m_https.server().Get("/registry/v1/latest/registry.json", [this](const httplib::Request&, httplib::Response& res) {
            // Counts registry requests alone, not downloads, so a test can tell a fetch from a use
            // of the cache.
            ++registry_requests;
            std::lock_guard lock(m_mutex);
            res.set_content(m_registry, "application/json");
        });
        m_https.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            auto found = m_files.find(req.matches[1]);
            if (found == m_files.end()) {
                res.status = 404;
                return;
            }
            // Copied because the chunked provider below runs after this handler has returned and
            // released the lock; a later set_file or remove_file cannot change a download under
            // way.
            const std::string body = found->second.body;
            if (!found->second.chunked) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
                // One call sends the whole body, which is why the offset argument is unused: 40000
                // bytes go out as 16384, 16384 and 7232, then done() ends the stream.
                for (size_t at = 0; at < body.size(); at += 16384) sink.write(body.data() + at, std::min<size_t>(16384, body.size() - at));
                sink.done();
                return true;
            });
        });
        m_env.set("HALVO_ACP_REGISTRY_URL", m_https.url("/registry/v1/latest/registry.json"));
        m_env.set("HALVO_ACP_CA_FILE", LocalHttpsServer::ca_file());
    }

    void set_registry(std::string document) {
        std::lock_guard lock(m_mutex);
        m_registry = std::move(document);
    }
    // Served at file_url(name); `chunked` sends no length.
    void set_file(const std::string& name, std::string body, bool chunked = false) {
        // A file already set under this name is replaced, along with its chunked setting.
        std::lock_guard lock(m_mutex);
        m_files[name] = File{std::move(body), chunked};
    }
    void remove_file(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_files.erase(name);
    }
    std::string file_url(const std::string& name) const { return m_https.url("/files/" + name); }

    std::atomic<int> registry_requests{0};

private:
    struct File {
        std::string body;
        bool chunked = false;
    };
    ScopedEnv m_env;
    LocalHttpsServer m_https;
    std::mutex m_mutex;
    // Served until set_registry is called: a valid registry without agents.
    std::string m_registry = R"({"version":"1","agents":[]})";
    std::map<std::string, File> m_files;
};

}  // namespace halvo::testing
