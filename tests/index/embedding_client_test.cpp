/*
 * Checks the embedding client against HTTP servers running on this machine: what it sends, how it
 * reads replies and how failures come back. An endpoint goes through build_embedding_client, which
 * tidies the base URL and warns about a key that would travel unencrypted; request_embedding then
 * uses that client for one text at a time. FakeEmbeddingService answers by input text and keeps
 * the calls it received, while a plain LocalServer serves the reply that needs an error status.
 * The remaining tests cover the byte form of a vector and the rule behind the warning.
 */
#include "index/embedding_client.h"

#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "dev_log/dev_log.h"
#include "http/local_server.h"
#include "index/embedding_service_fixture.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::FakeEmbeddingService;

// A port that nothing listens on: bound, never listened to, released.
int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Reads back the port the system chose; it is in network byte order, hence the ntohs below.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Model and key are fixed here, and the checks on the request body and the bearer header rely on
// these very words.
EmbeddingClient client_for(const std::string& base_url) {
    return build_embedding_client(EmbeddingEndpoint{base_url, "text-embedding-3-small", "sk-secret", 3});
}

TEST(EmbeddingClient, SendsOneCompactRequestWithBearerKey) {
    FakeEmbeddingService service;
    service.set_vector("hello", {1.5f, -2, 0.25f});
    // Trailing slashes are dropped from the base URL, however many there are, so the path added
    // later does not begin with a doubled slash.
    auto client = client_for(service.base_url() + "//");
    EXPECT_EQ(client.base_url, service.base_url());

    ASSERT_OK_AND_ASSIGN(auto vector, request_embedding(client, "hello"));
    EXPECT_EQ(vector, (std::vector<float>{1.5f, -2, 0.25f}));
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Compared as text, so key order, missing spaces and the absence of further keys all count.
    EXPECT_EQ(calls[0].body, R"({"input":"hello","model":"text-embedding-3-small"})");
    EXPECT_EQ(calls[0].authorization, "Bearer sk-secret");
    EXPECT_EQ(calls[0].content_type, "application/json");
}

TEST(EmbeddingClient, SendsTheFirst8000CharactersOnly) {
    FakeEmbeddingService service;
    auto client = client_for(service.base_url());
    std::string ascii(10000, 'a');
    std::string wide;  // two bytes per character: the cut counts characters, not bytes
    // 8001 characters of two bytes make 16002 bytes. Cut to 8000 characters, 16000 bytes remain; a
    // cut at 8000 bytes would keep only 4000 characters.
    for (int i = 0; i < 8001; ++i) wide += "\xC3\xA9";
    ASSERT_OK(request_embedding(client, ascii));
    ASSERT_OK(request_embedding(client, wide));
    ASSERT_OK(request_embedding(client, "short"));
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].input, std::string(8000, 'a'));
    EXPECT_EQ(calls[1].input, wide.substr(0, 16000));
    EXPECT_EQ(calls[2].input, "short");
}

TEST(EmbeddingClient, ReadsReplies) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<float> want;
        const char* error;  // outermost message prefix; null when the call succeeds
    };
    // Only the first element's embedding is used, and keys the client does not need are passed
    // over. A reply of the right form with no elements has an error of its own; one of the wrong
    // form is a decoding error.
    const Case cases[] = {
        {"first of two", R"({"data":[{"embedding":[1,2,3]},{"embedding":[4,5,6]}],"model":"m"})", {1, 2, 3}, nullptr},
        {"integers read as floats", R"({"data":[{"embedding":[1,0,-7]}]})", {1.0f, 0.0f, -7.0f}, nullptr},
        {"other keys ignored", R"({"object":"list","data":[{"index":0,"embedding":[0.5]}]})", {0.5f}, nullptr},
        {"empty data", R"({"data":[]})", {}, "empty embedding response"},
        {"no data", R"({"error":{"message":"quota"}})", {}, "decoding embedding response: missing field `data`"},
        {"element without embedding", R"({"data":[{"index":0}]})", {}, "decoding embedding response"},
        {"text in the vector", R"({"data":[{"embedding":["1"]}]})", {}, "decoding embedding response"},
        {"not JSON", "<html>Bad Gateway</html>", {}, "decoding embedding response"},
    };
    FakeEmbeddingService service;
    auto client = client_for(service.base_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is also the input text, and the service looks up its reply by it, so every
        // case gets its own body from one server.
        service.set_body(c.name, c.body);
        auto vector = request_embedding(client, c.name);
        if (!c.error) {
            ASSERT_OK(vector);
            EXPECT_EQ(vector.value(), c.want);
        } else {
            ASSERT_FALSE(vector.ok());
            // Only the start is compared, as the parser's own details may follow.
            EXPECT_TRUE(vector.error().message().starts_with(c.error)) << vector.error().message();
        }
    }
}

TEST(EmbeddingClient, ReadsErrorStatusBodiesLikeSuccesses) {
    testing::LocalServer local;
    local.server().Post("/embeddings", [](const httplib::Request&, httplib::Response& res) {
        // The body alone decides: a well-formed embedding is accepted even under status 500.
        res.status = 500;
        res.set_content(R"({"data":[{"embedding":[9]}]})", "application/json");
    });
    ASSERT_OK_AND_ASSIGN(auto vector, request_embedding(client_for(local.base_url()), "x"));
    EXPECT_EQ(vector, std::vector<float>{9});
}

TEST(EmbeddingClient, TransportErrorsAreErrors) {
    std::string dead_url = "http://127.0.0.1:" + std::to_string(unused_port());
    // Covers a refused connection, a scheme that is not HTTP and text that is no URL. The explicit
    // std::string gives the braced list a single element type, which the loop needs to deduce it.
    for (const std::string& url : {dead_url, std::string("ftp://127.0.0.1/x"), std::string("not a url")}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(request_embedding(client_for(url), "x").ok());
    }
}

TEST(EmbeddingClient, VectorBytesAreLittleEndianFloats) {
    auto bytes = embedding_to_bytes({1.0f, -2.5f});
    // Four bytes per float, low byte first, with no length in front: 1.0 is 0x3F800000 and gives
    // 00 00 80 3F, -2.5 is 0xC0200000 and gives 00 00 20 C0.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
    EXPECT_TRUE(embedding_to_bytes({}).empty());
}

TEST(EmbeddingClient, KnowsWhenTheKeyTravelsInTheClear) {
    struct Case {
        const char* url;
        bool in_clear;
    };
    const Case cases[] = {
        {"http://embeddings.example.com/v1", true},
        {"HTTP://Example.com:8080", true},
        {"http://10.0.0.5:11434", true},
        {"http://user@127.0.0.1.example.com/v1", true},
        {"http://127.0.0.1:11434/v1", false},
        {"http://127.1.2.3", false},
        {"http://localhost:8080/v1", false},
        {"http://LOCALHOST", false},
        {"http://[::1]:8080/v1", false},
        {"https://api.example.com/v1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(sends_key_in_clear(c.url), c.in_clear);
    }
}

TEST(EmbeddingClient, WarnsOnceWhenTheKeyWouldTravelInTheClear) {
    testing::TempDir dir;
    auto log_path = dir / "halvo-dev.log";
    std::FILE* file = std::fopen(log_path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    // The sink is pointed at this test's own file before any client is built, as the warning comes
    // from building a client, not from sending a request.
    install_dev_log_sink(log_path, file);

    // Of the five clients built, the first two share this endpoint and give one warning between
    // them. The other three give none: one is loopback, one uses https and one has no key to
    // expose.
    EmbeddingEndpoint remote{"http://embeddings.example.com/v1/", "m", "sk-very-secret", 3};
    (void)build_embedding_client(remote);
    (void)build_embedding_client(remote);
    (void)build_embedding_client(EmbeddingEndpoint{"http://127.0.0.1:1/v1", "m", "sk-very-secret", 3});
    (void)build_embedding_client(EmbeddingEndpoint{"https://api.example.com/v1", "m", "sk-very-secret", 3});
    (void)build_embedding_client(EmbeddingEndpoint{"http://nokey.example.com", "m", "", 3});

    // Read without a flush here, so the check relies on the sink having written its line out by
    // now.
    std::string log = testing::read_file(log_path);
    size_t first = log.find("embedding_key_sent_in_clear");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching again from just past the first match shows that there is no second warning.
    EXPECT_EQ(log.find("embedding_key_sent_in_clear", first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("WARN"), std::string::npos);
    EXPECT_NE(log.find("embeddings.example.com"), std::string::npos);
    // The warning may name the host but must not carry the key itself into the log.
    EXPECT_EQ(log.find("sk-very-secret"), std::string::npos);
    EXPECT_EQ(log.find("nokey"), std::string::npos);
}

}  // namespace
}  // namespace halvo
