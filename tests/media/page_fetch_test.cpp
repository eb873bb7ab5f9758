/*
 * Runs fetch_page_content against HTTP servers started inside the test process and checks the
 * returned page, the files left in a temporary folder and the progress events. The first fixture
 * registers the routes; the second derives from it and adds servers on addresses that count as
 * private, to test which hops a fetch may take. The media routes that send in pieces wait until
 * enough earlier pieces were counted, so a test either runs the counting thread around its fetch
 * or sets the count to 3 beforehand. The address tests also depend on environment variables, which
 * belong to the whole process.
 */
#include "media/page_fetch.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "commands/command_test_support.h"
#include "http/http_client.h"
#include "http/local_forward_proxy.h"
#include "http/local_server.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::LocalServer;
using testing::TempDir;

std::string words(const std::string& prefix, int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += (i > 1 ? " " : "") + prefix + std::to_string(i);
    return out;
}

// Sixty words put the article over the fifty-word threshold, so neither "Home" nor the script text
// belongs in the expected text.
const std::string k_article = "<html><head><title> Example </title><script>track()</script></head><body><nav>Home</nav>"
                              "<article><p>" + words("w", 60) + "</p></article></body></html>";

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path());
    return out;
}

class PageFetch : public ::testing::Test {
protected:
    PageFetch() {
        auto& s = local.server();
        s.Get("/article", [](const httplib::Request&, httplib::Response& res) { res.set_content(k_article, "text/html"); });
        s.Get("/header-only", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><head><script>code()</script></head><body><header>" + words("h", 60) +
                                "</header></body></html>",
                            "text/html; charset=utf-8");
        });
        s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
            // Byte 0x80 is a control code in strict ISO-8859-1, but the web reads that label as
            // windows-1252, where it is the euro sign; the expected text ends in that sign's UTF-8
            // bytes.
            res.set_content("<title>Caf\xE9</title><body><p>na\xEFve \x80</p></body>", "text/html; charset=ISO-8859-1");
        });
        s.Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
            // The literal is split because "b" is a hex digit and would otherwise be read as part
            // of the escape. The lone 0xFF is not valid UTF-8 and is expected back as U+FFFD.
            res.set_content("<title>a\xFF" "b</title>", "text/html");
        });
        s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("  keep  \n spacing \n", "Text/Plain; charset=utf-8");
        });
        s.Get("/json", [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"a\":1}", "application/json"); });
        // A value with bytes outside visible ASCII counts as no type at all.
        s.Get("/odd-type", [](const httplib::Request&, httplib::Response& res) {
            // The result reports application/octet-stream, yet the markup is expected to be gone
            // from the text, so the body is still read as HTML.
            res.set_content("<p>bare</p>", "text/plain; name=caf\xC3\xA9");
        });
        s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/article"); });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<title>Not here</title><p>gone</p>", "text/html");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(5000, 'x'), "text/plain");
        });
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // The first call sends three bytes and returns; the next, at offset 3, waits for
            // release_stall, so the client sees a connection that has begun to answer and then
            // goes quiet.
            res.set_chunked_content_provider("text/html", [this](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("<p>", 3);
                testing::eventually([this] { return release_stall.load(); });
                sink.done();
                return true;
            });
        });
        // Three pieces of 400, 400 and 200 bytes; each waits until the one before was reported,
        // so the client cannot receive two as one.
        auto media = [this](bool announce) {
            return [this, announce](const httplib::Request&, httplib::Response& res) {
                auto provider = [this](size_t offset, httplib::DataSink& sink) {
                    // Offsets 0, 400 and 800 give sizes 400, 400 and 200, with 0, 1 and 2 pieces
                    // before them and the letters a, b and c. The last piece thus waits for a
                    // count of 2.
                    size_t piece = offset < 800 ? 400 : 200;
                    size_t before = offset / 400;
                    testing::eventually([&] { return received_pieces.load() >= before; });
                    std::string bytes(piece, char('a' + before));
                    if (!sink.write(bytes.data(), bytes.size())) return false;
                    return true;
                };
                // An announced length tells the client the total and ends the body after 1000
                // bytes. The chunked form has no length, so it must say itself at offset 1000 that
                // it is done.
                if (announce) {
                    res.set_content_provider(1000, "audio/mpeg", [provider](size_t offset, size_t, httplib::DataSink& sink) {
                        return provider(offset, sink);
                    });
                } else {
                    res.set_chunked_content_provider("audio/mpeg", [provider](size_t offset, httplib::DataSink& sink) {
                        if (offset >= 1000) {
                            sink.done();
                            return true;
                        }
                        return provider(offset, sink);
                    });
                }
            };
        };
        s.Get("/clip", media(true));
        s.Get("/stream/audio", media(false));
        s.Get("/files/song.MP3", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "audio/mpeg"); });
        s.Get("/empty-video", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "video/mp4"); });
    }
    // The body runs before any member is destroyed, so a /stall handler that still waits is let go
    // before its server is torn down.
    ~PageFetch() override { release_stall = true; }

    Result<FetchedPage> fetch(const std::string& path, PageFetchOptions options = {}) {
        options.temp_dir = temp.path();
        return fetch_page_content(*app.app, local.url(path), options);
    }

    // Counts fetch_progress events as they arrive, so the media server can pace its pieces.
    void count_pieces() {
        watcher = std::thread([this] {
            while (!stop_watching) {
                received_pieces = app.emitter->events().size();
                std::this_thread::yield();
            }
        });
    }
    void stop_counting() {
        stop_watching = true;
        if (watcher.joinable()) watcher.join();
    }

    testing::TestApp app;
    TempDir temp;
    LocalServer local;
    std::atomic<bool> release_stall{false};
    std::atomic<size_t> received_pieces{0};
    std::atomic<bool> stop_watching{false};
    std::thread watcher;
};

TEST_F(PageFetch, AnswersEachKindOfPage) {
    struct Case {
        const char* path;
        std::optional<std::string> title;
        std::optional<std::string> text;
        const char* content_type;
    };
    // Several texts come from the unfiltered fallback: /latin1 has too few words for a selector,
    // so its title leads the text, and /header-only yields its script text because the selectors
    // leave out the header's sixty words.
    const Case cases[] = {
        {"/article", "Example", words("w", 60), "text/html"},
        {"/header-only", std::nullopt, "code() " + words("h", 60), "text/html"},
        {"/latin1", "Caf\xC3\xA9", "Caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC", "text/html"},
        {"/bad-utf8", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b", "text/html"},
        {"/plain", std::nullopt, "  keep  \n spacing \n", "text/plain"},
        {"/json", std::nullopt, "{\"a\":1}", "application/json"},
        {"/odd-type", std::nullopt, "bare", "application/octet-stream"},
        {"/redirect", "Example", words("w", 60), "text/html"},
        {"/missing", "Not here", "Not here gone", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_OK_AND_ASSIGN(auto page, fetch(c.path));
        // For /redirect too this is the address asked for, not the one that answered.
        EXPECT_EQ(page.url, local.url(c.path));
        EXPECT_EQ(page.title, c.title);
        EXPECT_EQ(page.text, c.text);
        EXPECT_EQ(page.content_type, c.content_type);
        EXPECT_EQ(page.file_path, std::nullopt);
    }
    EXPECT_TRUE(app.emitter->events().empty());
    EXPECT_TRUE(files_in(temp.path()).empty());
}

TEST_F(PageFetch, MediaGoesToAPrivateFileWithProgressWhenTheLengthIsKnown) {
    // Has to start before the fetch: the server holds back the second piece until the first one's
    // event has been counted.
    count_pieces();
    ASSERT_OK_AND_ASSIGN(auto page, fetch("/clip"));
    stop_counting();
    ASSERT_TRUE(page.file_path);
    const std::filesystem::path file = *page.file_path;
    EXPECT_EQ(file.parent_path(), temp.path());
    EXPECT_TRUE(file.filename().string().starts_with("halvo_media_"));
    EXPECT_EQ(file.extension(), ".mp3");  // from the media type: "/clip" has none
    EXPECT_EQ(testing::read_file(file), std::string(400, 'a') + std::string(400, 'b') + std::string(200, 'c'));
    // Masking with perms::all and comparing for equality checks that group and others have no
    // access, not just that the owner does.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(page.text, std::nullopt);
    EXPECT_EQ(page.content_type, "audio/mpeg");
    // The percentage is of the announced length: 400 of 1000 bytes is 40, 800 is 80. One event for
    // each piece can be expected because the pacing keeps the pieces apart.
    std::vector<testing::RecordedEvent> want = {
        {"fetch_progress", R"({"bytes":400,"percent":40,"total":1000})"},
        {"fetch_progress", R"({"bytes":800,"percent":80,"total":1000})"},
        {"fetch_progress", R"({"bytes":1000,"percent":100,"total":1000})"},
    };
    EXPECT_EQ(app.emitter->events(), want);
    // Comparing dumped text makes the order of the keys count, and shows that missing values
    // appear as null instead of being left out.
    EXPECT_EQ(to_json(page).dump(), nlohmann::ordered_json({{"url", local.url("/clip")},
                                                            {"title", nullptr},
                                                            {"text", nullptr},
                                                            {"content_type", "audio/mpeg"},
                                                            {"file_path", *page.file_path}})
                                        .dump());
}

TEST_F(PageFetch, MediaWithoutLengthHasNoProgressAndEmptyMediaStillMakesAFile) {
    received_pieces = 3;  // nothing is reported, so nothing to wait for
    ASSERT_OK_AND_ASSIGN(auto page, fetch("/stream/audio"));
    ASSERT_TRUE(page.file_path);
    EXPECT_EQ(std::filesystem::file_size(*page.file_path), 1000u);
    EXPECT_EQ(std::filesystem::path(*page.file_path).extension(), ".mp3");
    EXPECT_TRUE(app.emitter->events().empty());

    // The query also holds a dot and a slash; the extension must come from the path before it,
    // with its upper case kept.
    ASSERT_OK_AND_ASSIGN(auto song, fetch("/files/song.MP3?x=a.b/c"));
    EXPECT_EQ(std::filesystem::path(*song.file_path).extension(), ".MP3");
    ASSERT_OK_AND_ASSIGN(auto empty, fetch("/empty-video"));
    ASSERT_TRUE(empty.file_path);
    EXPECT_EQ(std::filesystem::file_size(*empty.file_path), 0u);
    EXPECT_EQ(std::filesystem::path(*empty.file_path).extension(), ".mp4");
}

TEST_F(PageFetch, FailuresAreErrorTexts) {
    PageFetchOptions small;
    small.max_text_bytes = 1000;
    auto big = fetch("/big", small);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message(), "page larger than 1000 bytes");

    PageFetchOptions short_media;
    short_media.max_media_bytes = 500;
    // Without an announced length there are no events to count, and the handler would wait before
    // its second piece. That piece passes the limit: 400 bytes fit into 500, 800 do not.
    received_pieces = 3;
    auto media = fetch("/stream/audio", short_media);
    ASSERT_FALSE(media.ok());
    EXPECT_EQ(media.error().message(), "media larger than 500 bytes");
    EXPECT_TRUE(files_in(temp.path()).empty());  // the partial file is removed

    PageFetchOptions impatient;
    // This case and the next use the same silent route; the message tells which of the two limits
    // ended the fetch.
    impatient.stall_timeout = std::chrono::milliseconds(300);
    auto stalled = fetch("/stall", impatient);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().message(), "no data from the server for 300 ms");

    // A server that is never quiet for a whole minute still cannot hold the fetch past its limit.
    PageFetchOptions bounded;
    bounded.total_timeout = std::chrono::milliseconds(300);
    auto overdue = fetch("/stall", bounded);
    ASSERT_FALSE(overdue.ok());
    EXPECT_EQ(overdue.error().message(), "no complete answer from the server within 300 ms");

    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(fetch_page_content(*app.app, url).ok());
    }
}

TEST(MediaFileExtension, ComesFromThePathThenTheTypeThenBin) {
    struct Case {
        const char* url;
        const char* type;
        const char* want;
    };
    // Rejected endings fall through to the type: "toolongext" for its length, "m-4" for a
    // character that is neither letter nor digit, and "file." for having nothing after the dot.
    // With an unknown type the answer is "bin". The results carry no leading dot.
    const Case cases[] = {
        {"http://h/a/b.mp3", "audio/mpeg", "mp3"},
        {"http://h/a/b.ogg?x=1.wav", "audio/mpeg", "ogg"},
        {"http://example.com", "audio/wav", "wav"},  // the last "." lies in the host name
        {"http://example.com/", "video/mp4", "mp4"},
        {"http://h/a.b/c", "audio/x-unknown", "bin"},
        {"http://h/file.toolongext", "audio/x-unknown", "bin"},
        {"http://h/file.m-4", "audio/ogg", "ogg"},
        {"http://h/file.", "audio/mp4", "m4a"},
        {"http://h/v.webm#t=1.5", "video/webm", "webm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(media_file_extension(c.url, c.type), c.want);
    }
}

// A fetch from outside reaches only public addresses; the test servers stand in for the
// internet through HALVO_FETCH_ALLOW_HOSTS, and every refusal is tried against loopback.
class OutsideFetch : public PageFetch {
protected:
    OutsideFetch() {
        other_port = other.bind_to_any_port("127.0.0.2");
        other.Get("/article", [](const httplib::Request&, httplib::Response& res) { res.set_content(k_article, "text/html"); });
        other_thread = testing::serve_in_background(other);
        local.server().Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:" + std::to_string(second.port()) + "/article");
        });
        local.server().Get("/to-other", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.2:" + std::to_string(other_port) + "/article");
        });
        second.server().Get("/article", [this](const httplib::Request&, httplib::Response& res) {
            ++second_requests;
            res.set_content(k_article, "text/html");
        });
        second.server().Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/article"); });
        ::setenv("HALVO_FETCH_ALLOW_HOSTS", ("127.0.0.1:" + std::to_string(local.port())).c_str(), 1);
    }
    ~OutsideFetch() override {
        ::unsetenv("HALVO_FETCH_ALLOW_HOSTS");
        // The server must be stopped first, or the join would wait for a loop that does not end.
        other.stop();
        other_thread.join();
    }

    Result<FetchedPage> outside(const std::string& url) {
        PageFetchOptions options;
        options.origin = FetchOrigin::Outside;
        options.temp_dir = temp.path();
        return fetch_page_content(*app.app, url, options);
    }

    // Leaves the origin at its default, which these tests take as the user's own fetch.
    Result<FetchedPage> from_app(const std::string& url) {
        PageFetchOptions options;
        options.temp_dir = temp.path();
        return fetch_page_content(*app.app, url, options);
    }

    httplib::Server other;
    int other_port = 0;
    std::atomic<int> second_requests{0};
    std::thread other_thread;
    LocalServer second;
};

TEST_F(OutsideFetch, RefusesEveryHopThatIsNotPublic) {
    ASSERT_OK_AND_ASSIGN(auto allowed, outside(local.url("/article")));
    EXPECT_EQ(allowed.title, "Example");

    struct Case {
        std::string url;
        std::string want;
    };
    const std::string port = std::to_string(local.port());
    // localhost carries the admitted port and is still refused, since the variable names
    // 127.0.0.1. In the redirect case the first hop is admitted, and the message names the host of
    // the second.
    const Case cases[] = {
        {"http://127.0.0.2:" + std::to_string(other_port) + "/article", "refusing to fetch 127.0.0.2: not a public address"},
        {"http://localhost:" + port + "/article", "refusing to fetch localhost: not a public address"},
        {local.url("/to-loopback"), "refusing to fetch 127.0.0.1: not a public address"},
        // The web's URL rules read the admitted test server; libcurl connects to 127.0.0.2.
        {"http://127.0.0.1:" + port + "\\@127.0.0.2:" + std::to_string(other_port) + "/article",
         "refusing to fetch 127.0.0.2: a backslash in its authority hides its host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto refused = outside(c.url);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), c.want);
    }

    httplib::Server v6;
    int v6_port = v6.bind_to_any_port("::1");
    // Where ::1 cannot be bound, as on a machine without IPv6, this part is skipped.
    if (v6_port > 0) {
        std::thread thread = testing::serve_in_background(v6);
        auto refused = outside("http://[::1]:" + std::to_string(v6_port) + "/");
        // Stopping and joining come before the assertions: a failed ASSERT returns at once, and
        // destroying a thread that is still joinable ends the program.
        v6.stop();
        thread.join();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "refusing to fetch [::1]: not a public address");
    }
}

// The user's own fetch reaches whatever address they typed, and redirects among private
// addresses, but no redirect leads from a public address to a private one.
TEST_F(OutsideFetch, AnAppFetchIsNeverRedirectedFromAPublicAddressToAPrivateOne) {
    struct Case {
        std::string url;
        std::string refused;  // empty: answered with the article
    };
    const Case cases[] = {
        {local.url("/redirect"), ""},                       // public to public
        {second.url("/article"), ""},                       // a private address the user typed
        {second.url("/redirect"), ""},                      // private to private
        {"http://127.0.0.2:" + std::to_string(other_port) + "/article", ""},
        {local.url("/to-loopback"),
         "refusing to fetch 127.0.0.1: a redirect from a public address may not lead to a private one"},
        {local.url("/to-other"),
         "refusing to fetch 127.0.0.2: a redirect from a public address may not lead to a private one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto page = from_app(c.url);
        if (c.refused.empty()) {
            ASSERT_OK(page);
            EXPECT_EQ(page->title, "Example");
        } else {
            ASSERT_FALSE(page.ok());
            EXPECT_EQ(page.error().message(), c.refused);
        }
    }
    // One request comes from the typed /article and one from following /redirect; a fetched
    // /to-loopback target would make it three.
    EXPECT_EQ(second_requests.load(), 2) << "the refused hop sent no request";
}

const char* const k_redirect_refusal = ": a redirect from a public address may not lead to a private one";
const char* const k_backslash_refusal = ": a backslash in its authority hides its host";

// Each way of writing this machine or a private address that a public server may redirect to,
// as what follows "http://". `direct`: a server here answers it without a proxy (only loopback is
// ever sent to). `refusal`: how its refusal ends when the address itself is not the reason. A
// backslash ends the host for the web's URL rules, where libcurl reads what comes before the
// "@" as user info.
struct PrivateHost {
    const char* host;
    bool direct;
    // Null means that the usual reason applies: the redirect rule for an app fetch, or the address
    // not being public for one from outside.
    const char* refusal = nullptr;
};
const PrivateHost k_private_hosts[] = {
    {"127.0.0.1", true},
    {"2130706433", true},
    {"0177.0.0.1", true},
    {"0x7f.1", true},
    {"127.1", true},
    {"0", true},
    {"localhost", true},
    {"0.0.0.0", true},
    {"user@127.0.0.1", true},
    {"[::1]", false},
    {"[::ffff:127.0.0.1]", false},
    {"[::]", false},
    {"169.254.169.254", false},
    {"a.localhost", false},
    {"docs.example.net\\@127.0.0.1", true, k_backslash_refusal},
    {"a\\b@127.0.0.1", true, k_backslash_refusal},
    {"docs.example.net:80\\@[::ffff:127.0.0.1]", false, k_backslash_refusal},
    {"%31%32%37.0.0.1", true},
};

// The library has already decoded the query value, so callers percent-encode the target to keep
// its own delimiters from being read as part of the outer URL.
void redirect_to_query(const httplib::Request& request, httplib::Response& response) {
    response.set_redirect(request.get_param_value("to"));
}

// Behind a proxy every connection reaches the proxy's address, so no hop looked public and a
// public server could send the fetch to this machine; there each hop counts by its own host.
TEST_F(OutsideFetch, NoRedirectFromAPublicAddressReachesAPrivateOneWithOrWithoutAProxy) {
    local.server().Get("/to", redirect_to_query);
    const std::string port_and_path = ":" + std::to_string(second.port()) + "/article";
    // A failed ASSERT inside a lambda returns from the lambda alone, so the loops below still try
    // the remaining hosts. The streamed title is evaluated only on failure, when `page` does hold
    // a value.
    auto expect_refused = [&](const std::string& url, const std::string& why) {
        auto page = from_app(url);
        ASSERT_FALSE(page.ok()) << "fetched " << page->title.value_or("");
        EXPECT_THAT(page.error().message(), ::testing::StartsWith("refusing to fetch "));
        EXPECT_THAT(page.error().message(), ::testing::EndsWith(why));
    };
    // Has to run before http_proxy is set below; after it, these requests would go to the proxy
    // and the direct path would go untested.
    for (const auto& target : k_private_hosts) {
        if (!target.direct) continue;
        SCOPED_TRACE(std::string("directly to ") + target.host);
        expect_refused(local.url("/to?to=") + percent_encode_path_segment(std::string("http://") + target.host + port_and_path),
                       target.refusal ? target.refusal : k_redirect_refusal);
    }

    testing::LocalForwardProxy proxy;
    proxy.answer("public.example", [](const httplib::Request& request, httplib::Response& response) {
        // A client sends a proxy the full URL as the request target, hence the comparison with an
        // absolute address. Other paths on this host get the article.
        if (request.path == "http://public.example/r") return redirect_to_query(request, response);
        response.set_content(k_article, "text/html");
    });
    testing::ScopedEnv env;
    env.set("http_proxy", proxy.url());
    for (const char* name : {"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.unset(name);
    auto through_public = [](const std::string& target) {
        return "http://public.example/r?to=" + percent_encode_path_segment(target);
    };

    for (const auto& target : k_private_hosts) {
        // Hosts not marked direct are tried here as well: a refusal must come before the hop is
        // requested, so no server has to answer for them.
        SCOPED_TRACE(std::string("through the proxy to ") + target.host);
        const std::string url = std::string("http://") + target.host + port_and_path;
        expect_refused(through_public(url), target.refusal ? target.refusal : k_redirect_refusal);
        // Asked from outside, the first hop is judged the same way.
        auto captured = outside(url);
        ASSERT_FALSE(captured.ok()) << "captured " << captured->title.value_or("");
        EXPECT_THAT(captured.error().message(), ::testing::StartsWith("refusing to fetch "));
        EXPECT_THAT(captured.error().message(), ::testing::EndsWith(target.refusal ? target.refusal : ": not a public address"));
    }
    expect_refused(through_public(second.url("/article")), k_redirect_refusal);

    // Through the proxy a fetch works as before: public to public, and what the user typed.
    for (const auto& url : {through_public("http://public.example/article"), second.url("/article"), second.url("/redirect")}) {
        SCOPED_TRACE(url);
        ASSERT_OK_AND_ASSIGN(auto page, from_app(url));
        EXPECT_EQ(page.title, "Example");
    }
    // The allow variable does not list public.example, so this fetch is let through because the
    // host itself counts as public.
    ASSERT_OK_AND_ASSIGN(auto captured, outside("http://public.example/article"));
    EXPECT_EQ(captured.title, "Example");
    {
        auto refused = outside(through_public(second.url("/article")));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "refusing to fetch 127.0.0.1: not a public address");
    }
    // The two are the typed /article and the /article reached from the typed /redirect; a refused
    // hop that got through to this server would add to them.
    EXPECT_EQ(second_requests.load(), 2) << "only the addresses typed were fetched";
    const std::vector<std::string> typed = {second.url("/article"), second.url("/redirect")};
    for (const auto& target : proxy.targets()) {
        if (target.starts_with("http://public.example/")) continue;
        EXPECT_THAT(typed, ::testing::Contains(target)) << "a refused hop reached the proxy";
    }
}

TEST_F(OutsideFetch, RefusesMediaBeforeWritingAByte) {
    // A refused fetch reports no progress, so nothing would raise the count that the /clip handler
    // waits for.
    received_pieces = 3;
    ASSERT_OK_AND_ASSIGN(auto page, outside(local.url("/clip")));
    // Refusing media is an answer and not an error: the result is ok and carries the flag and the
    // type, but no file.
    EXPECT_TRUE(page.media_refused);
    EXPECT_EQ(page.file_path, std::nullopt);
    EXPECT_EQ(page.content_type, "audio/mpeg");
    // With no body bytes at all, the type alone has to bring the refusal.
    ASSERT_OK_AND_ASSIGN(auto empty, outside(local.url("/empty-video")));
    EXPECT_TRUE(empty.media_refused);
    EXPECT_TRUE(files_in(temp.path()).empty());
    EXPECT_TRUE(app.emitter->events().empty());
}

}  // namespace
}  // namespace halvo
