/*
 * Opens deep links as the desktop app would and checks the events, notes and errors that follow. A
 * link to the app first shows the main window; a capture link then sends a wake event, and one in
 * url mode with an address goes on to fetch the page and save it as a note. Pages come from a
 * local server, and events are compared in order because the sequence is part of the behaviour.
 */
#include "lib/deep_link.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <httplib.h>

#include "capture_bridge/capture_bridge_test_support.h"
#include "http/local_server.h"

namespace halvo {
namespace {

using testing::RecordedEvent;

// words(3) gives "w1 w2 w3", with no space at either end, so the same string can be searched for
// in the saved note.
std::string words(int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += (i > 1 ? " w" : "w") + std::to_string(i);
    return out;
}

class DeepLink : public testing::CaptureFixture {
protected:
    // Lets the fetcher reach this server, whose loopback address would otherwise be refused as not
    // public. The entry includes the port, which is known here because the server member is
    // already constructed.
    DeepLink() {
        auto& s = server.server();
        s.Get("/article", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<title>Linked</title><article>" + words(60) + "</article>", "text/html");
        });
        s.Get("/untitled", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>short</p>", "text/html"); });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        s.Get("/song.mp3", [](const httplib::Request&, httplib::Response& res) { res.set_content("ID3", "audio/mpeg"); });
        ::setenv("HALVO_FETCH_ALLOW_HOSTS", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    }
    // The environment belongs to the whole process, so the permission must not outlast the test.
    ~DeepLink() override { ::unsetenv("HALVO_FETCH_ALLOW_HOSTS"); }

    // Returns the events of this link alone. The handler's result is dropped because failures are
    // judged by their events, and the wait is needed for an import still running in the task pool.
    std::vector<RecordedEvent> open(const std::string& link) {
        emitter->clear();
        (void)handle_deep_link(app, link);
        tasks->wait_idle();
        return emitter->events();
    }

    // The address is inserted without escaping, so one containing & or + would be read
    // differently.
    std::string capture_link(const std::string& url) { return "halvo://capture?mode=url&url=" + url; }

    testing::LocalServer server;
};

RecordedEvent shown() { return {"window main show", "null"}; }
RecordedEvent wake(const std::string& payload) { return {"external_capture_wake", payload}; }

TEST_F(DeepLink, ShowsWakesAndImportsAsTheLinkSays) {
    struct Case {
        std::string link;
        std::vector<RecordedEvent> want;
    };
    // A repeated parameter takes its last value, so mode is "other" and not "note". Values are
    // decoded, "a+b%2Bc" giving "a b+c", while rawUrl keeps the link as it came. With url mode but
    // no url parameter, nothing is imported and no error is sent.
    const Case cases[] = {
        {"halvo://capture", {shown(), wake(R"({"mode":null,"rawUrl":"halvo://capture","url":null})")}},
        {"halvo://capture?mode=url", {shown(), wake(R"({"mode":"url","rawUrl":"halvo://capture?mode=url","url":null})")}},
        {"halvo://capture?mode=note&url=a+b%2Bc&mode=other",
         {shown(), wake(R"({"mode":"other","rawUrl":"halvo://capture?mode=note&url=a+b%2Bc&mode=other","url":"a b+c"})")}},
        {"halvo://settings", {shown()}},
        {"halvo://CAPTURE?mode=url&url=x", {shown()}},  // the host keeps its case: not a capture
        {"https://example.com/", {}},
        {"not a link", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(open(c.link), c.want);
    }
    // Appending an empty string turns the count into text, the form that scalar() is compared in.
    EXPECT_EQ(scalar("SELECT count(*) || '' FROM files"), "0");
    EXPECT_FALSE(handle_deep_link(app, "not a link").ok());
}

TEST_F(DeepLink, UrlModeImportsTheLastUrlAsASourceNote) {
    // The scheme may be in capitals, and the order of parameters does not matter. Of the two
    // addresses the last one is used, so "a" is ignored.
    std::string link = "HALVO://capture?url=a&url=" + server.url("/article") + "&mode=url";
    auto events = open(link);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], shown());
    EXPECT_EQ(events[1], wake(R"({"mode":"url","rawUrl":")" + link + R"(","url":")" + server.url("/article") + R"("})"));
    EXPECT_EQ(events[2], (RecordedEvent{"notes_changed", "null"}));
    auto imported = nlohmann::json::parse(events[3].payload);
    EXPECT_EQ(events[3].name, "external_capture_imported");
    // The page id is generated, so it is taken from the payload itself. Comparing the dumped text
    // still pins the set of keys and their order.
    EXPECT_EQ(events[3].payload, nlohmann::ordered_json({{"pageId", imported["pageId"]}, {"sourceKind", "url"}, {"title", "Linked"}}).dump());
    // Finding the file through its database row shows that the note was both written and indexed.
    std::string note = testing::read_file(scalar("SELECT file_path FROM files WHERE page_id='" +
                                                 imported["pageId"].get<std::string>() + "'"));
    EXPECT_NE(note.find("source_url: " + server.url("/article")), std::string::npos) << note;
    EXPECT_NE(note.find(words(60)), std::string::npos);

    struct Titled {
        std::string path;
        std::string title;
    };
    // Without a title the host is used, leaving out the port. Even an empty page becomes a note.
    for (const auto& c : {Titled{"/untitled", "Capture from 127.0.0.1"}, Titled{"/empty", "Capture from 127.0.0.1"}}) {
        SCOPED_TRACE(c.path);
        auto later = open(capture_link(server.url(c.path)));
        ASSERT_EQ(later.size(), 4u);
        EXPECT_EQ(nlohmann::json::parse(later[3].payload)["title"], c.title);
    }
    // The article and the two untitled pages.
    EXPECT_EQ(scalar("SELECT count(*) || '' FROM files"), "3");
}

TEST_F(DeepLink, FailedImportsReportTheAddressAndTheReason) {
    struct Case {
        std::string url;
        std::string message_start;
    };
    const Case cases[] = {
        {"", ""},
        {"not a url", ""},
        {server.url("/song.mp3"), "deep-link import currently supports readable web pages only"},
        {"http://localhost:" + std::to_string(server.port()) + "/article", "refusing to fetch localhost: not a public address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto events = open(capture_link(c.url));
        // The window and the wake event come first even when the import then fails.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2].name, "external_capture_error");
        auto payload = nlohmann::json::parse(events[2].payload);
        EXPECT_EQ(payload["url"], c.url);
        EXPECT_TRUE(payload["message"].get<std::string>().starts_with(c.message_start)) << payload["message"];
        EXPECT_FALSE(payload["message"].get<std::string>().empty());
    }
    EXPECT_EQ(scalar("SELECT count(*) || '' FROM files"), "0");
}

TEST_F(DeepLink, ListenerTakesWholeBatchesOnly) {
    deep_link_listener(app, R"(["halvo://settings","halvo://capture?mode=x"])");
    EXPECT_EQ(emitter->names(), (std::vector<std::string>{"window main show", "window main show", "external_capture_wake"}));
    // One bad entry discards the whole batch: the valid settings link in the first case does not
    // even show the window. An array of numbers and an object are refused likewise.
    for (const char* batch : {R"(["halvo://settings","not a link"])", "not json", "[1]", R"({"a":"halvo://x"})"}) {
        SCOPED_TRACE(batch);
        emitter->clear();
        deep_link_listener(app, batch);
        EXPECT_TRUE(emitter->events().empty());
    }
    // Picks out arguments with the app's scheme in either case and keeps their spelling. The colon
    // is required but the slashes are not: "halvo:x" is taken, the bare word "halvo" is not.
    EXPECT_EQ(deep_link_arguments({"halvo", "--halvo-autostart", "HALVO://capture?x", "https://a", "halvo:x", "halvo"}),
              (std::vector<std::string>{"HALVO://capture?x", "halvo:x"}));
}

}  // namespace
}  // namespace halvo
