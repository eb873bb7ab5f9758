// A cpp-httplib HTTPS server on 127.0.0.1 with a certificate made by `openssl` for the test run,
// standing in for the ACP registry and the archive hosts. Clients trust it through
// ca_file() ("HALVO_ACP_CA_FILE" for the ACP code), never by switching checks off.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "http/local_server.h"

namespace halvo::testing {

// Makes (once per process) a self-signed certificate for 127.0.0.1 in a temporary folder, removed
// when the process ends.
struct TestCertificateDir {
    std::filesystem::path path;
    TestCertificateDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "halvo-cert-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path = templ;
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                    (path / "key.pem").string() + "' -out '" + (path / "cert.pem").string() +
                                    "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    }
    ~TestCertificateDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline const std::filesystem::path& test_certificate_dir() {
    static const TestCertificateDir dir;
    return dir.path;
}

class LocalHttpsServer {
public:
    LocalHttpsServer()
        : m_server((test_certificate_dir() / "cert.pem").c_str(), (test_certificate_dir() / "key.pem").c_str()) {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = serve_in_background(m_server);
    }
    ~LocalHttpsServer() {
        m_server.stop();
        m_thread.join();
    }
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    static std::string ca_file() { return (test_certificate_dir() / "cert.pem").string(); }

    httplib::Server& server() { return m_server; }
    int port() const { return m_port; }
    std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path); }

private:
    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace halvo::testing
