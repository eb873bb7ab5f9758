// Streaming a body into a file: progress, announced lengths, statuses, caps, https-only hops and
// a test CA.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/download.h"
#include "http/local_https_server.h"
#include "http/local_server.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::LocalHttpsServer;
using testing::LocalServer;
using testing::TempDir;

// One on_progress call: the bytes written so far and the length the server announced, which is 0
// when it sent none.
struct Progress {
    uint64_t written;
    uint64_t announced;
};

TEST(HttpDownload, WritesTheBodyAndReportsProgressWithAndWithoutALength) {
    LocalServer local;
    // Six times the 50000 bytes that /chunked sends per write. The loop there always sends full
    // pieces, so a length that is not a multiple of 50000 would make it read past the end.
    const std::string body(300000, 'x');
    local.server().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    local.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // The provider runs after the handler has returned, while the response is being sent. It
        // may use objects of the test, such as body, but not the handler's own request and
        // response.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            for (size_t at = 0; at < body.size(); at += 50000) sink.write(body.data() + at, 50000);
            sink.done();
            return true;
        });
    });
    local.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    TempDir temp;
    HttpClient client;
    // Both rounds write to the same file, so the second also shows that a download replaces
    // earlier content instead of appending to it.
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        std::vector<Progress> seen;
        HttpDownloadOptions options;
        options.on_progress = [&](uint64_t written, uint64_t announced) { seen.push_back({written, announced}); };
        HttpRequest request;
        request.url = local.url(path);
        auto result = download_to_file(client, request, temp / "file", options);
        // The error can be empty in a failed result, as when only the status was bad, so it is
        // checked before it is printed.
        ASSERT_TRUE(result.ok()) << (result.error ? result.error->to_string() : "status");
        EXPECT_EQ(result.bytes, body.size());
        EXPECT_EQ(testing::read_file(temp / "file"), body);
        ASSERT_FALSE(seen.empty());
        // Only the last report is pinned to the full size; how many reports come depends on how
        // the body arrives.
        EXPECT_EQ(seen.back().written, body.size());
        for (const auto& p : seen) EXPECT_EQ(p.announced, std::string_view(path) == "/sized" ? body.size() : 0u);
    }
    HttpRequest empty;
    empty.url = local.url("/empty");
    // No body bytes arrive with a 204, yet the download counts as a success, so the old content
    // must still be cleared.
    testing::write_file(temp / "stale", "old bytes");
    auto result = download_to_file(client, empty, temp / "stale");
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(testing::read_file(temp / "stale"), "");
}

TEST(HttpDownload, FailuresAreToldApartAndAnErrorStatusWritesNothing) {
    LocalServer local;
    local.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    local.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(10000, 'b'), "application/octet-stream");
    });
    local.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        // Announces no length and keeps sending pieces of 1000 bytes. It ends when a write fails
        // because the client has gone, or at 64 MiB, so that a client ignoring its cap cannot keep
        // the server busy for ever.
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            static const std::string piece(1000, 'e');
            return offset < (size_t(64) << 20) && sink.write(piece.data(), piece.size());
        });
    });
    local.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(local.url("/big"));
    });
    TempDir temp;
    HttpClient client;
    HttpRequest request;

    // The 404 has a body, but it must not end up in a file that looks like a finished download.
    request.url = local.url("/missing");
    auto status = download_to_file(client, request, temp / "a");
    EXPECT_EQ(status.failure, HttpDownloadFailure::Status);
    EXPECT_EQ(status.status, 404);
    EXPECT_FALSE(std::filesystem::exists(temp / "a"));

    // A length announced above the cap writes nothing; a body without one stops at the cap.
    HttpDownloadOptions capped;
    capped.max_bytes = 4096;
    request.url = local.url("/big");
    // The announced 10000 bytes are enough to refuse, before the file is created. This has to run
    // before the /endless download, which does leave a file at the same path.
    auto announced = download_to_file(client, request, temp / "b", capped);
    EXPECT_EQ(announced.failure, HttpDownloadFailure::TooLarge);
    EXPECT_EQ(announced.error->message(), "download of 10000 bytes larger than 4096 bytes");
    EXPECT_FALSE(std::filesystem::exists(temp / "b"));
    request.url = local.url("/endless");
    auto endless = download_to_file(client, request, temp / "b", capped);
    EXPECT_EQ(endless.failure, HttpDownloadFailure::TooLarge);
    EXPECT_EQ(endless.error->message(), "download larger than 4096 bytes");
    // What fitted under the cap stays on disk, so after TooLarge the caller may find a partial
    // file.
    EXPECT_LE(std::filesystem::file_size(temp / "b"), 4096u);

    // The request still points at /endless and no cap is passed, so this returns quickly only
    // because the file cannot be created.
    auto no_folder = download_to_file(client, request, temp / "missing-folder" / "c");
    EXPECT_EQ(no_folder.failure, HttpDownloadFailure::CreateFile);

    // The link points at a file that does not exist. Opening it the usual way would create the
    // target, so the target's absence shows that the link was not followed.
    std::filesystem::create_symlink(temp / "target", temp / "link");
    auto through_link = download_to_file(client, request, temp / "link");
    EXPECT_EQ(through_link.failure, HttpDownloadFailure::CreateFile);
    EXPECT_FALSE(std::filesystem::exists(temp / "target"));

    HttpClientOptions https_only;
    // With https_only even the first URL must be https, and the refusal counts as a Request
    // failure, like a connection error.
    https_only.https_only = true;
    request.url = local.url("/big");
    auto plain = download_to_file(HttpClient(https_only), request, temp / "d");
    EXPECT_EQ(plain.failure, HttpDownloadFailure::Request);
}

TEST(HttpDownload, TrustsATestCertificateOnlyThroughTheCaFileAndRefusesAnHttpHop) {
    LocalHttpsServer secure;
    LocalServer plain;
    plain.server().Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    secure.server().Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    secure.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/file")); });
    TempDir temp;
    HttpRequest request;
    request.url = secure.url("/file");

    // The server's certificate is self-signed, so a client with default options has no reason to
    // trust it and the handshake fails.
    auto untrusted = download_to_file(HttpClient(), request, temp / "a");
    EXPECT_EQ(untrusted.failure, HttpDownloadFailure::Request);

    HttpClientOptions trusted;
    trusted.https_only = true;
    // The certificate is its own issuer, so the file the server presents also serves as the CA
    // file.
    trusted.ca_file = LocalHttpsServer::ca_file();
    auto fetched = download_to_file(HttpClient(trusted), request, temp / "b");
    ASSERT_TRUE(fetched.ok()) << fetched.error->to_string();
    EXPECT_EQ(testing::read_file(temp / "b"), "secure");

    request.url = secure.url("/down");
    // This client trusts the first hop, so the failure comes from the redirect to plain http.
    // Nothing is written on the way.
    auto downgraded = download_to_file(HttpClient(trusted), request, temp / "c");
    EXPECT_EQ(downgraded.failure, HttpDownloadFailure::Request);
    EXPECT_FALSE(std::filesystem::exists(temp / "c"));
}

}  // namespace
}  // namespace halvo
