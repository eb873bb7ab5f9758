/*
 * Runs capture requests, written as JSON text, through parsing and import against a real vault,
 * then checks the note text, the index rows, the recorded events and the window count. Most tests
 * parse with read_capture_request, hand the result to import_capture_request and look the note up
 * by the page id that comes back. Pages to fetch come from a local server whose address and port
 * the fixture puts on the fetch allow list. The clock, time zone and allow list belong to the
 * whole process, so they must be set before the first import.
 */
#include "capture_bridge/capture_import.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>
#include <httplib.h>

#include "capture_bridge/capture_bridge_test_support.h"
#include "capture_bridge/capture_request.h"
#include "http/local_server.h"
#include "notes/notes_clock.h"

namespace halvo {
namespace {

using testing::LocalServer;

// Numbered words show lost or reordered text in a comparison: words(3) gives "w1 w2 w3", with a
// space before each word but the first.
std::string words(int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += (i > 1 ? " w" : "w") + std::to_string(i);
    return out;
}

class CaptureImport : public testing::CaptureFixture {
protected:
    // Titles made from the time are compared exactly, so the zone is fixed along with the clock.
    // The title stops at the minute: 03:04:05 appears as 03:04.
    CaptureImport() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // 2026-01-02 03:04:05 UTC
        set_notes_clock([] { return SystemTime(std::chrono::seconds(1767323045)); });
        // The handlers are registered before any test body runs, and each path stands for one
        // outcome of a fetch.
        auto& s = server.server();
        // The spaces around the title are deliberate: the import must yield "Fetched title"
        // without them.
        s.Get("/article", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<title> Fetched title </title><article>" + words(60) + "</article>", "text/html");
        });
        s.Get("/untitled", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<title>  </title><article>" + words(60) + "</article>", "text/html");
        });
        s.Get("/blank", [](const httplib::Request&, httplib::Response& res) { res.set_content("  \n ", "text/plain"); });
        s.Get("/song.mp3", [](const httplib::Request&, httplib::Response& res) { res.set_content("ID3", "audio/mpeg"); });
        // The start of a page, then nothing until the test ends.
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // httplib calls the provider again until it is done, passing the bytes sent so far.
            // Offset 0 sends three bytes; the next call, at offset 3, waits.
            res.set_chunked_content_provider("text/html", [this](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("<p>", 3);
                testing::eventually([this] { return release_slow.load(); });
                sink.done();
                return true;
            });
        });
        ::setenv("HALVO_FETCH_ALLOW_HOSTS", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    }
    // The flag goes up in the destructor body, before any member is destroyed, so a /slow handler
    // that is still waiting can finish.
    ~CaptureImport() override {
        release_slow = true;
        ::unsetenv("HALVO_FETCH_ALLOW_HOSTS");
        set_notes_clock({});
    }

    CaptureRequest request(std::string_view json) {
        auto parsed = read_capture_request(json);
        // EXPECT is used because ASSERT cannot return from a function that gives a value. After a
        // parse failure the test is marked failed and goes on with a default request.
        EXPECT_TRUE(parsed.ok()) << parsed.error().message();
        return parsed.ok() ? parsed.value() : CaptureRequest{};
    }

    // The note's text after its "## Content" heading.
    std::string content_of(const std::string& page_id) {
        std::string path = scalar("SELECT file_path FROM files WHERE page_id='" + page_id + "'");
        std::string note = testing::read_file(path);
        // Drop the block ids the index wrote back.
        for (size_t id = note.find(" <!-- id:blk_"); id != std::string::npos; id = note.find(" <!-- id:blk_"))
            note.erase(id, note.find("-->", id) + 3 - id);
        // The heading and its blank line are 12 characters, 10 for "## Content" and 2 newlines,
        // which is the offset skipped below.
        size_t at = note.find("## Content\n\n");
        // The whole note is returned as the mismatch, so the failing comparison prints what was
        // written.
        if (at == std::string::npos) return "no content section in: " + note;
        std::string body = note.substr(at + 12);
        while (!body.empty() && body.back() == '\n') body.pop_back();
        return body;
    }

    LocalServer server;
    // Atomic because the test's thread sets it while a server thread reads it.
    std::atomic<bool> release_slow{false};
};

// A selection that equals the content after trimming is stored once, as browser_selection; one
// that differs keeps both texts under their own headings and stays a browser_article. An explicit
// kind is trimmed and lower-cased, beyond ASCII too.
TEST_F(CaptureImport, DecidesKindTitleAndBody) {
    struct Case {
        const char* name;
        std::string json;
        std::string kind;
        std::string title;
        std::string body;
    };
    // A title of 200 characters comes out as its first 140 plus three dots, 143 in all.
    const std::string long_title(200, 't');
    // In the array form the position names the field: here 1 is the kind, 3 the title, 4 the
    // content and 8 the excerpt. A blank excerpt, as in the description case, gets no line.
    const Case cases[] = {
        {"content only, trimmed", R"({"content":"  the text \n"})", "browser_article", "Browser Capture 2026-01-02 03:04",
         "the text"},
        {"selection equal to content", R"({"content":"same","selection":" same "})", "browser_selection",
         "Browser Capture 2026-01-02 03:04", "same"},
        {"selection differs", R"({"content":"all","selection":"part"})", "browser_article",
         "Browser Capture 2026-01-02 03:04", "## Selected Text\n\npart\n\n## Captured Text\n\nall"},
        {"kind lower-cased", R"({"kind":"  CLIP Ä ","content":"c"})", "clip ä", "Browser Capture 2026-01-02 03:04", "c"},
        {"url names the title and is not fetched", R"({"content":"c","url":" http://127.0.0.1:1/x "})", "browser_article",
         "Capture from 127.0.0.1", "c"},
        {"url without scheme", R"({"content":"c","url":"example.com/page"})", "browser_article",
         "Browser Capture 2026-01-02 03:04", "c"},
        {"long title cut", R"({"content":"c","title":")" + long_title + R"("})", "browser_article",
         std::string(140, 't') + "...", "c"},
        {"description lines", R"({"content":"c","selection":"s","siteName":" Site ","byline":"By","excerpt":" "})",
         "browser_article", "Browser Capture 2026-01-02 03:04",
         "## Browser Capture\n\n- Site: Site\n\n- Byline: By\n\n## Selected Text\n\ns\n\n## Captured Text\n\nc"},
        {"array form", R"(["KIND",null,"T","c",null,null,null,"ex",null,false])", "kind", "T",
         "## Browser Capture\n\n- Excerpt: ex\n\n## Captured Text\n\nc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases write to one vault and several share a title, so the note is found by its page
        // id.
        ASSERT_OK_AND_ASSIGN(auto summary, import_capture_request(*app, request(c.json)));
        EXPECT_EQ(summary.sourceKind, c.kind);
        EXPECT_EQ(summary.title, c.title);
        EXPECT_EQ(content_of(summary.pageId), c.body);
    }
}

TEST_F(CaptureImport, TellsTheUiInOrderAndHonoursOpen) {
    ASSERT_OK_AND_ASSIGN(auto shown, import_capture_request(*app, request(R"({"content":"c","title":"One","tags":[" a ","","b"]})")));
    // Comparing the whole list checks order, payloads and that nothing else was sent. The middle
    // event comes from the fixture's window callback, which places the showing between the other
    // two.
    std::vector<testing::RecordedEvent> want = {
        {"notes_changed", "null"},
        {"window main show", "null"},
        {"external_capture_imported", R"({"pageId":")" + shown.pageId + R"(","sourceKind":"browser_article","title":"One"})"},
    };
    EXPECT_EQ(emitter->events(), want);
    std::string note = testing::read_file(scalar("SELECT file_path FROM files WHERE page_id='" + shown.pageId + "'"));
    // The tags " a ", "" and "b" become a and b: each is trimmed and the blank one is dropped.
    EXPECT_NE(note.find("tags:\n  - a\n  - b\n"), std::string::npos) << note;

    // Clearing leaves only the second import's events to compare; windows_shown keeps its count.
    emitter->clear();
    ASSERT_OK(import_capture_request(*app, request(R"({"content":"c","open":false})")));
    EXPECT_EQ(emitter->names(), (std::vector<std::string>{"notes_changed", "external_capture_imported"}));
    ASSERT_OK(import_capture_request(*app, request(R"({"content":"c","open":null})")));
    // The first and third imports each showed the window and the second did not, so a null open
    // acts like a missing one.
    EXPECT_EQ(windows_shown, 2);
}

TEST_F(CaptureImport, UrlOnlyCapturesFetchThePageFromOutside) {
    ASSERT_OK_AND_ASSIGN(auto article, import_capture_request(*app, request(R"({"url":")" + server.url("/article") + R"("})")));
    EXPECT_EQ(article.sourceKind, "url");
    EXPECT_EQ(article.title, "Fetched title");
    EXPECT_EQ(content_of(article.pageId), words(60));

    ASSERT_OK_AND_ASSIGN(auto untitled, import_capture_request(*app, request(R"({"url":")" + server.url("/untitled") + R"("})")));
    // A title of spaces counts as none, and the fallback names the host without its port.
    EXPECT_EQ(untitled.title, "Capture from 127.0.0.1");

    ASSERT_OK_AND_ASSIGN(auto selected, import_capture_request(
                                            *app, request(R"({"selection":"w1","title":"Mine","url":")" + server.url("/article") + R"("})")));
    // With no content given, a selection makes this a browser_selection even though the fetched
    // text differs from it. The fetched text takes the place of the content, and the given title
    // wins over the page's.
    EXPECT_EQ(selected.sourceKind, "browser_selection");
    EXPECT_EQ(selected.title, "Mine");
    EXPECT_EQ(content_of(selected.pageId), "## Selected Text\n\nw1\n\n## Captured Text\n\n" + words(60));
}

// The bridge's connection thread and a worker wait for the fetch: a server slower than the
// capture's time limit, though never silent for long, is given up on.
TEST_F(CaptureImport, UrlCaptureFetchHasATimeLimit) {
    // The server sends its first bytes at once and then stalls, so a limit on connecting or on the
    // first byte would not end this fetch.
    auto page = run_capture_in_runtime(*app, server.url("/slow"), std::chrono::milliseconds(300));
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message(), "no complete answer from the server within 300 ms");
}

TEST_F(CaptureImport, FailuresWriteNothingAndSendNothing) {
    struct Case {
        std::string json;
        std::string error;
    };
    const std::string port = std::to_string(server.port());
    const Case cases[] = {
        {"{}", "capture must include either content or a url"},
        {R"({"selection":"only","content":"  "})", "capture must include either content or a url"},
        {R"({"url":")" + server.url("/song.mp3") + R"("})",
         "loopback capture only supports readable web pages right now; file imports still need the desktop UI"},
        {R"({"url":")" + server.url("/blank") + R"("})", "capture content is empty"},
        {R"({"url":"http://localhost:)" + port + R"(/article"})", "refusing to fetch localhost: not a public address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = import_capture_request(*app, request(c.json));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.error);
    }
    // These checks come after the loop, so a file, event or window left by any one case fails
    // them. The || makes the count text, to compare with a string.
    EXPECT_EQ(scalar("SELECT count(*) || '' FROM files"), "0");
    EXPECT_TRUE(emitter->events().empty());
    EXPECT_EQ(windows_shown, 0);
}

// Only the parser is under test, so no vault or server is set up.
TEST(CaptureRequest, RefusesWhatIsNotACapture) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Columns count from 1 and point at the last character read. In the first case the second
    // "url" key fills columns 12 to 16, so the error says 16; empty input gives column 0.
    const Case cases[] = {
        {R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 16"},
        {R"({"content":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"open":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 13"},
        {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 11"},
        {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"(["a"])", "invalid length 1, expected struct CaptureRequest with 10 elements at line 1 column 5"},
        {R"("text")", "invalid type: string \"text\", expected struct CaptureRequest at line 1 column 6"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = read_capture_request(c.json);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.error);
    }
    // Unknown fields are skipped whatever they hold, null reads as absent, and spaces around the
    // object are accepted.
    ASSERT_OK_AND_ASSIGN(auto lenient, read_capture_request(R"( {"unknown":[1],"kind":null,"open":false} )"));
    EXPECT_EQ(lenient.kind, std::nullopt);
    EXPECT_EQ(lenient.open, false);
}

}  // namespace
}  // namespace halvo
