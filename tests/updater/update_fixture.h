// An update source on 127.0.0.1 for the updater's tests: a manifest and packages signed by the
// real minisign with a key made for the test, and the environment pointing the updater at them.
#pragma once

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "http/local_server.h"
#include "support/test_support.h"
#include "updater/minisign.h"

namespace halvo::testing {

inline std::string base64(std::string_view bytes) {
    static const char* k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += k_alphabet[(n >> shift) & 63];
    }
    if (size_t rest = bytes.size() - i) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += rest == 2 ? k_alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

inline int run_shell(const std::string& command) { return std::system(command.c_str()); }

// A minisign key pair in `dir` (no password).
struct SigningKey {
    std::filesystem::path dir;
    explicit SigningKey(std::filesystem::path where) : dir(std::move(where)) {
        std::filesystem::create_directories(dir);
        EXPECT_EQ(run_shell("minisign -G -W -p '" + (dir / "pub").string() + "' -s '" + (dir / "sec").string() +
                            "' >/dev/null 2>&1"),
                  0);
    }
    // The build-value form: base64 of the public-key file.
    std::string public_key() const { return base64(read_file(dir / "pub")); }
    // The base64 of the signature file over `data`, with the trusted comment given.
    std::string sign(std::string_view data, const std::string& comment, bool legacy = false) const {
        auto file = dir / "payload";
        write_file(file, data);
        std::filesystem::remove(dir / "payload.minisig");
        EXPECT_EQ(run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir / "sec").string() + "' -m '" +
                            file.string() + "' -t '" + comment + "' >/dev/null 2>&1"),
                  0);
        return base64(read_file(dir / "payload.minisig"));
    }
};

class UpdateServer {
public:
    UpdateServer() {
        m_server.server().Get("/desktop/beta/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            ++manifest_requests;
            res.status = manifest_status;
            res.set_content(manifest, "application/json");
        });
        m_server.server().Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            ++package_requests;
            if (package_status != 200) {
                res.status = package_status;
                return;
            }
            if (endless_package || announced_package_bytes) {
                // Zeros for as long as the client reads, up to a bound, so a test always ends.
                auto provider = [this](size_t offset, httplib::DataSink& sink) {
                    static const std::string zeros(64 * 1024, '\0');
                    if (offset >= k_endless_bound) return false;
                    package_bytes_sent += zeros.size();
                    return sink.write(zeros.data(), zeros.size());
                };
                if (announced_package_bytes)
                    res.set_content_provider(size_t(announced_package_bytes), "application/gzip",
                                             [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                                 return provider(offset, sink);
                                             });
                else
                    res.set_chunked_content_provider("application/gzip", provider);
                return;
            }
            res.set_content(package, "application/gzip");
        });
    }

    std::string endpoint() const { return m_server.url("/desktop/beta/latest.json"); }
    std::string package_url() const { return m_server.url("/pkg.tar.gz"); }

    void offer(const std::string& version, std::string bytes, std::string signature, std::string pub_date_json = "\"2026-01-02T03:04:05Z\"") {
        std::lock_guard lock(m_mutex);
        package = std::move(bytes);
        manifest = R"({"version":")" + version + R"(","notes":"Fixes","pub_date":)" + pub_date_json +
                   R"(,"platforms":{"linux-x86_64":{"url":")" + package_url() + R"(","signature":")" + signature + R"("}}})";
    }

    std::mutex m_mutex;
    std::string manifest;
    std::string package;
    int manifest_status = 200;
    int package_status = 200;
    int manifest_requests = 0;
    int package_requests = 0;
    // The package as an endless body, or as zeros announced at this length, instead of `package`.
    bool endless_package = false;
    uint64_t announced_package_bytes = 0;
    static constexpr size_t k_endless_bound = size_t(256) << 20;
    std::atomic<uint64_t> package_bytes_sent{0};

private:
    LocalServer m_server;
};

// Points the updater at `endpoint` with `key` for the life of the object.
struct UpdaterEnvironment {
    UpdaterEnvironment(const std::string& endpoint, const std::string& key) {
        ::setenv("HALVO_UPDATER_ENDPOINT", endpoint.c_str(), 1);
        ::setenv("HALVO_UPDATER_PUBLIC_KEY", key.c_str(), 1);
    }
    ~UpdaterEnvironment() {
        ::unsetenv("HALVO_UPDATER_ENDPOINT");
        ::unsetenv("HALVO_UPDATER_PUBLIC_KEY");
    }
};

// A .tar.gz of `files` (name -> content) made with tar; `mode` for every file.
inline std::string make_package(const std::filesystem::path& work, const std::map<std::string, std::string>& files) {
    std::filesystem::remove_all(work);
    std::string names;
    for (const auto& [name, content] : files) {
        write_file(work / "tree" / name, content);
        std::filesystem::permissions(work / "tree" / name, std::filesystem::perms(0755));
        names += " '" + name + "'";
    }
    EXPECT_EQ(run_shell("tar -czf '" + (work / "pkg.tar.gz").string() + "' -C '" + (work / "tree").string() + "'" + names), 0);
    return read_file(work / "pkg.tar.gz");
}

}  // namespace halvo::testing
