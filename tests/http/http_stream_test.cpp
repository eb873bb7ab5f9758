/*
 * Checks HttpClient::stream against a LocalServer: the body reaches the handler in order, and the
 * body of an error status goes into the result instead. A stream can also end early in three ways.
 * A handler that returns false and a cancel flag set by another thread both give a result marked
 * cancelled, while a stall gives an error. The Gate keeps the /stall responses silent after their
 * first piece until the test ends.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/http_client.h"
#include "http/local_server.h"

#include "support/gate.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::Gate;
using testing::LocalServer;

TEST(HttpClientStream, DeliversChunksInOrderAndReportsErrorBodies) {
    LocalServer local;
    // The third piece ends in the middle of a two-byte UTF-8 character, so bytes must pass through
    // untouched. Chunks need not match these pieces, which is why the test compares the joined
    // text.
    const std::vector<std::string> pieces = {"data: a\n", "\n", "data: \xC3", "\xA9\n\n"};
    local.server().Post("/stream", [&](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(req.body, "{\"q\":1}");
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            for (const auto& piece : pieces) sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    });
    local.server().Post("/denied", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"error":{"message":"bad key"}})", "application/json");
    });
    HttpClient client;
    HttpRequest request;
    request.method = "POST";
    request.url = local.url("/stream");
    request.body = "{\"q\":1}";
    std::string received;
    ASSERT_OK_AND_ASSIGN(auto result, client.stream(request, [&](std::string_view chunk) {
        received.append(chunk);
        return true;
    }));
    EXPECT_EQ(result.status, 200);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(received, "data: a\n\ndata: \xC3\xA9\n\n");
    EXPECT_TRUE(result.error_body.empty());

    request.url = local.url("/denied");
    // Both handlers append to this string, so without clearing it the last check would find the
    // first stream's text.
    received.clear();
    ASSERT_OK_AND_ASSIGN(auto denied, client.stream(request, [&](std::string_view chunk) {
        received.append(chunk);
        return true;
    }));
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(denied.error_body, R"({"error":{"message":"bad key"}})");
    EXPECT_EQ(received, "") << "an error body is not handed to the chunk handler";
}

TEST(HttpClientStream, StopsOnTheHandlerOrCancelAndFailsOnAStall) {
    LocalServer local;
    Gate gate;
    local.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            // offset counts the bytes sent so far: 0 on the first call, which sends "first", and 5
            // on the next, which waits at the gate with the connection open.
            if (offset == 0) {
                sink.write("first", 5);
                return true;
            }
            gate.wait();
            sink.done();
            return true;
        });
    });
    HttpClient client;
    HttpRequest request;
    request.url = local.url("/stall");

    // The handler says stop at the first piece.
    ASSERT_OK_AND_ASSIGN(auto stopped, client.stream(request, [](std::string_view) { return false; }));
    EXPECT_TRUE(stopped.cancelled);

    // Cancelled from another thread while nothing arrives.
    std::atomic<bool> cancel{false};
    // Holds the canceller back until a chunk has arrived, so the cancel falls into the silence and
    // not before the request has started.
    std::atomic<bool> got_first{false};
    HttpStreamOptions options;
    // Far longer than the test should take, so a stall cannot be what ends this stream.
    options.stall_timeout = std::chrono::seconds(60);
    options.cancel = &cancel;
    std::thread canceller([&] {
        while (!got_first.load()) std::this_thread::yield();
        cancel.store(true);
    });
    ASSERT_OK_AND_ASSIGN(auto cancelled, client.stream(request, [&](std::string_view) {
        got_first.store(true);
        return true;
    }, options));
    canceller.join();
    EXPECT_TRUE(cancelled.cancelled);

    // Nothing for longer than the stall limit.
    HttpStreamOptions short_stall;
    short_stall.stall_timeout = std::chrono::milliseconds(300);
    auto stalled = client.stream(request, [](std::string_view) { return true; }, short_stall);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().message(), "no data from the server for 300 ms");
    // Must come before the server is destroyed: its destructor joins the serving thread, which
    // cannot finish while handlers still wait at the gate.
    gate.release();
}

}  // namespace
}  // namespace halvo
