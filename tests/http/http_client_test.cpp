/*
 * Runs HttpClient against a LocalServer on the loopback address and checks headers, statuses,
 * redirects, the body cap and a refused connection, then two text helpers. An HTTP error status
 * comes back as an ordinary response, while a broken limit, a refused protocol or a failed
 * connection comes back as an error with a message. The server already runs when a test adds its
 * handlers, so each path is registered before the client asks for it.
 */
#include "http/http_client.h"

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/local_server.h"

#include "support/test_support.h"

namespace halvo {
namespace {

using testing::LocalServer;

TEST(HttpClient, SendsUserAgentAndBearerTokenAndKeepsHeaders) {
    LocalServer local;
    // Echoes what arrived, the agent in a header and the authorization in the body, so that the
    // test can check the request from the client's side.
    local.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
        res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    HttpClientOptions options;
    options.user_agent = "Halvo Desktop";
    HttpClient client(options);
    ASSERT_OK_AND_ASSIGN(auto response, client.get(local.url("/echo"), "sk-1"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "Bearer sk-1");
    // The server wrote "X-Seen-Agent"; asking in lower case shows that the lookup does not depend
    // on the case it was sent in.
    EXPECT_EQ(response.header("x-seen-agent"), "Halvo Desktop");
    EXPECT_EQ(response.header("content-type"), "text/plain");

    // The same client without a token: an empty echo shows that the token of the call before was
    // not kept.
    ASSERT_OK_AND_ASSIGN(auto anonymous, client.get(local.url("/echo")));
    EXPECT_EQ(anonymous.body, "");
}

TEST(HttpClient, AnswersErrorStatusesAsResponses) {
    LocalServer local;
    local.server().Get("/bad", [](const httplib::Request&, httplib::Response& res) {
        res.status = 502;
        res.set_content("<html>bad</html>", "text/html");
    });
    HttpClient client;
    ASSERT_OK_AND_ASSIGN(auto response, client.get(local.url("/bad")));
    EXPECT_EQ(response.status, 502);
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.body, "<html>bad</html>");
}

TEST(HttpClient, FollowsRedirectsUpToTheCapAndOnlyToHttp) {
    LocalServer local;
    // /hop/n takes exactly n redirects. With the cap of 3, /hop/3 goes through 2 and 1 to 0 and
    // arrives, while /hop/4 would need a fourth redirect and fails.
    local.server().Get("/hop/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("arrived", "text/plain");
            return;
        }
        res.set_redirect(local.url("/hop/" + std::to_string(n - 1)));
    });
    local.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    HttpClientOptions options;
    options.max_redirects = 3;
    HttpClient client(options);
    ASSERT_OK_AND_ASSIGN(auto three, client.get(local.url("/hop/3")));
    EXPECT_EQ(three.body, "arrived");
    EXPECT_EQ(three.effective_url, local.url("/hop/0"));

    auto four = client.get(local.url("/hop/4"));
    ASSERT_FALSE(four.ok());
    EXPECT_NE(four.error().message().find("redirect"), std::string::npos) << four.error().message();

    // One redirect is well within the cap, so it is the file: target that makes this fail.
    auto file = client.get(local.url("/to-file"));
    ASSERT_FALSE(file.ok());
    auto direct = client.get("file:///etc/passwd");
    ASSERT_FALSE(direct.ok());
    EXPECT_NE(direct.error().message().find("Unsupported protocol"), std::string::npos) << direct.error().message();
}

TEST(HttpClient, RefusesBodiesOverTheCapAndUnreachableHosts) {
    LocalServer local;
    local.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, 'x'), "text/plain");
    });
    HttpClientOptions options;
    options.max_body_bytes = 1000;
    HttpClient small(options);
    auto big = small.get(local.url("/big"));
    ASSERT_FALSE(big.ok());
    // The message names the cap of 1000, not the 4096 bytes the server offered.
    EXPECT_EQ(big.error().message(), "response body larger than 1000 bytes");

    // A port nothing listens on: bind one, note it, and close it again.
    int closed_port = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0 in the zeroed address, so bind lets the system choose a free one and
        // getsockname reads back which it was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        closed_port = ntohs(addr.sin_port);
        ::close(fd);
    }
    auto refused = HttpClient().get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message().starts_with("Couldn't connect to server")) << refused.error().message();
}

TEST(HttpClient, ReasonPhrasesAndPathSegments) {
    EXPECT_EQ(http_reason_phrase(502), "Bad Gateway");
    EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
    // A code without a known phrase gives an empty string, not an error.
    EXPECT_EQ(http_reason_phrase(599), "");
    EXPECT_EQ(percent_encode_path_segment("model-x.v1_2~"), "model-x.v1_2~");
    // The slash has to be escaped too, or one segment would become two. A literal % becomes %25,
    // so decoding gives back the same text.
    EXPECT_EQ(percent_encode_path_segment("a b/c?d%"), "a%20b%2Fc%3Fd%25");
    // Escaping works on bytes: this one character is two bytes in UTF-8 and becomes two escapes.
    EXPECT_EQ(percent_encode_path_segment("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace halvo
