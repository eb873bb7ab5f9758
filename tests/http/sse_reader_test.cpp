/*
 * Feeds server-sent event text to SseReader in pieces and checks the events its handler receives.
 * The result must not depend on where the text is cut. finish() gives out an event that no blank
 * line has ended, and feed() returns false once the handler has declined or the size limit is
 * passed.
 */
#include "http/sse_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

// The handler here always accepts, so each feed() must return true. With finish false, an event
// still waiting for its blank line is left out.
std::vector<SseEvent> read_all(const std::vector<std::string>& pieces, bool finish = true) {
    std::vector<SseEvent> events;
    SseReader reader([&](const SseEvent& e) {
        events.push_back(e);
        return true;
    });
    for (const auto& piece : pieces) EXPECT_TRUE(reader.feed(piece));
    if (finish) reader.finish();
    return events;
}

// Every way of cutting the stream into pieces gives the same events.
TEST(SseReader, SplitsAnywhereGiveTheSameEvents) {
    // Mixes CRLF, LF and lone CR line ends, a comment, a field without a space after the colon and
    // a three-byte character. The ping event has no data and is not dispatched, which leaves three
    // events.
    const std::string stream =
        ": keep-alive\r\n"
        "event: delta\r\n"
        "data: first line\r\n"
        "data:second \xE2\x82\xAC\r\n"
        "\r\n"
        "id: 7\n"
        "data: [DONE]\n\n"
        "event: ping\n\n"
        "data: tail\r"
        "\r";
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // The first cut visits every position, including between \r and \n. The second moves in
        // steps of 3 to keep the number of pairs down, and starts at the first, so the middle
        // piece may be empty.
        for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 3) {
            SCOPED_TRACE(testing::Message() << "cuts at " << cut << " and " << cut2);
            auto events = read_all({stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)});
            ASSERT_EQ(events.size(), 3u);
            EXPECT_EQ(events[0].event, "delta");
            EXPECT_EQ(events[0].data, "first line\nsecond \xE2\x82\xAC");
            // No event name was given here, so it is back to the default; "delta" must not carry
            // over.
            EXPECT_EQ(events[1].event, "message");
            EXPECT_EQ(events[1].data, "[DONE]");
            EXPECT_EQ(events[2].data, "tail");
        }
    }
}

TEST(SseReader, FinishDispatchesAnUnterminatedEventAndStopIsFinal) {
    auto events = read_all({"data: {\"a\":1}"}, true);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_TRUE(read_all({"data: x"}, false).empty());

    int seen = 0;
    // Returns false on the very first event, so the second one in the same piece is not delivered
    // and later feeds are refused without calling the handler.
    SseReader reader([&](const SseEvent&) { return ++seen < 1; });
    EXPECT_FALSE(reader.feed("data: 1\n\ndata: 2\n\n"));
    EXPECT_FALSE(reader.feed("data: 3\n\n"));
    EXPECT_EQ(seen, 1);
}

// A line or an event's data past the limit stops the reader before it is held whole; up to the
// limit everything is read.
TEST(SseReader, StopsAtItsSizeLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool stopped;
    };
    const std::string ten(10, 'x');
    // With the limit of 10, "data:xxxxx" is exactly 10 bytes and passes. In the fourth row each
    // line is 10 bytes too, but the joined data "12345\n67890" is 11.
    const Case cases[] = {
        {"data at the limit", {"data:" + ten.substr(0, 5), "\n\n"}, false},
        {"a line never ended", {"data: ", ten, ten}, true},
        {"a line in one piece", {"data: " + ten + "\n\n"}, true},
        {"data lines joined past it", {"data:12345\n", "data:67890\n\n"}, true},
        {"a comment line past it", {": " + ten + "\n"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SseEvent> events;
        SseReader reader(
            [&](const SseEvent& e) {
                events.push_back(e);
                return true;
            },
            10);
        bool going = true;
        // Once a piece is refused, the && skips the remaining feeds and finish(), as a caller
        // would.
        for (const auto& piece : c.pieces) going = going && reader.feed(piece);
        going = going && reader.finish();
        EXPECT_EQ(!going, c.stopped);
        EXPECT_EQ(reader.too_long(), c.stopped);
        EXPECT_EQ(events.size(), c.stopped ? 0u : 1u);
    }
}

}  // namespace
}  // namespace halvo
