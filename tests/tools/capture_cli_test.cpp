// halvo-cli as a page would use it for captures: fetch_url and extract_youtube_audio through the
// real dispatcher, and a session that serves the capture bridge.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "http/local_server.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Without HALVO_BINARY_DIR the path is relative to the working directory, `./bin/halvo-cli`, so
// the test must then start from the folder that holds `bin`.
std::filesystem::path cli_path() {
    const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(binary_dir ? binary_dir : ".") / "bin" / "halvo-cli";
}

// Each test gets a new scratch folder, a configured data folder inside it and a loopback web
// server, so no test sees the notes, token or index another one left.
class CaptureCli : public ::testing::Test {
protected:
    // The members below are built before this body runs, so `data` and `server` can be used here.
    // The configuration is written before a test can start the program, which therefore finds a
    // configured vault on its first run.
    CaptureCli() {
        std::filesystem::create_directories(data / "vault");
        testing::write_file(data / ".halvo.json", R"({"notesDir": "vault", "dbPath": "index.db"})");
        server.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<title>Loopback page</title><p>Hello from the test server.</p>", "text/html");
        });
    }

    // Puts `--data-dir` in front of the arguments given, so `cli({"fetch_url", "{}"})` runs
    // `halvo-cli --data-dir <data> fetch_url {}`. Callers may still change the result, such as its
    // environment or its pipes, before they start it.
    ProcessSpec cli(std::vector<std::string> args) {
        ProcessSpec spec;
        spec.program = cli_path();
        spec.args = {"--data-dir", data.string()};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        // TMPDIR points into the scratch folder, which lets the audio test check where the
        // download lands and has it removed with the rest.
        spec.env_overrides = {{"HALVO_DEV_LOG", "0"}, {"TMPDIR", (scratch / "tmp").string()}};
        // This succeeds when the folder is there already, so one test can call `cli` several
        // times.
        std::filesystem::create_directories(scratch / "tmp");
        return spec;
    }

    // `scratch` has to stay above `data`, whose initialiser reads it. Members are destroyed in
    // reverse order, so the server goes before the folder does.
    TempDir scratch;
    std::filesystem::path data = scratch / "data";
    testing::LocalServer server;
};

TEST_F(CaptureCli, FetchUrlAndYoutubeAudioAnswerThroughTheDispatcher) {
    // The two raw strings close around the address, giving `{"url":"<address of /page>"}`.
    ASSERT_OK_AND_ASSIGN(auto fetched, run_process(cli({"fetch_url", R"({"url":")" + server.url("/page") + R"("})"})));
    EXPECT_EQ(fetched.status.code, 0) << fetched.standard_error;
    // ordered_json keeps the keys as written here, so this comparison also fixes their order in
    // the output. A plain json object would sort them and begin with `content_type`.
    EXPECT_EQ(fetched.standard_output, nlohmann::ordered_json({{"url", server.url("/page")},
                                                              {"title", "Loopback page"},
                                                              {"text", "Loopback page Hello from the test server."},
                                                              {"content_type", "text/html"},
                                                              {"file_path", nullptr}})
                                               .dump() +
                                           "\n");

    // A stand-in downloader first on PATH.
    auto bin = scratch / "bin";
    // Called with `--get-title` first, the script prints a title and stops. Otherwise it writes
    // one progress line to standard error and takes its sixth argument as the output template:
    // `/x/a.%(ext)s` becomes `/x/a.webm`, made as an empty file. If the program's argument order
    // changes, `$6` must change too.
    testing::write_file(bin / "yt-dlp",
                        "#!/bin/sh\nif [ \"$1\" = --get-title ]; then echo 'Stand-in'; exit 0; fi\n"
                        "echo '[download] 100%' >&2\nname=$(printf '%s' \"$6\" | sed 's/%(ext)s$/webm/'); : > \"$name\"\n");
    ::chmod((bin / "yt-dlp").c_str(), 0755);
    auto spec = cli({"extract_youtube_audio", R"({"url":"https://video.example/v"})"});
    spec.env_overrides["PATH"] = bin.string() + ":" + std::getenv("PATH");
    ASSERT_OK_AND_ASSIGN(auto audio, run_process(spec));
    EXPECT_EQ(audio.status.code, 0) << audio.standard_error;
    auto answer = nlohmann::json::parse(audio.standard_output);
    EXPECT_EQ(answer["title"], "Stand-in");
    std::filesystem::path file = answer["filePath"].get<std::string>();
    EXPECT_EQ(file.parent_path(), scratch / "tmp");
    EXPECT_EQ(file.extension(), ".webm");
    // The line feed that ended the progress line is escaped inside the JSON, which keeps the event
    // on one line.
    EXPECT_NE(audio.standard_error.find("event yt_dlp_progress {\"line\":\"[download] 100%\\n\"}"), std::string::npos)
        << audio.standard_error;

    // A known command with a missing argument ends with 1; a command line that cannot be
    // understood ends with 2, as the last test checks.
    ASSERT_OK_AND_ASSIGN(auto missing, run_process(cli({"fetch_url", "{}"})));
    EXPECT_EQ(missing.status.code, 1);
}

// Reads standard error until a line holding `text`; answers that line (empty when the session ended).
std::string read_until(Process& session, std::string_view text) {
    // The deadline is tested between waits of at most one second, so a silent session holds the
    // test for about 21 seconds at worst.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = session.next_event(1000ms);
        // An error and a wait without an event are both passed over; the deadline ends the loop if
        // they go on.
        if (!event.ok() || !event.value()) continue;
        // Lines that don't match are consumed and lost, so callers must ask for lines in the order
        // the session prints them. Apart from the exit, the event's kind isn't looked at: a
        // matching line counts whichever stream it came from.
        if (event.value()->kind == ProcessEvent::Kind::Exited) return "";
        if (event.value()->line.find(text) != std::string::npos) return event.value()->line;
    }
    // A timeout gives the same empty answer as an exit, so a caller can't tell the two apart.
    return "";
}

TEST_F(CaptureCli, SessionServesTheCaptureBridge) {
    auto spec = cli({"--capture-bridge"});
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The real number is
    // then known only from the listening line.
    spec.env_overrides["HALVO_CAPTURE_BRIDGE_PORT"] = "0";
    spec.env_overrides["HALVO_FETCH_ALLOW_HOSTS"] = "127.0.0.1:" + std::to_string(server.port());
    // The test sends a command through standard input later and follows the events through the
    // output pipes.
    spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stdio::Pipe;
    ASSERT_OK_AND_ASSIGN(auto session, Process::spawn(spec));
    std::string listening = read_until(session, "capture-bridge listening on 127.0.0.1:");
    ASSERT_FALSE(listening.empty());
    // The port follows the last colon: from `...127.0.0.1:40123` the substring is `40123`, and
    // stoi stops at whatever follows the digits.
    int port = std::stoi(listening.substr(listening.rfind(':') + 1));
    // Read only after the listening line, when the session has had its chance to write the file.
    // The exact size also rules out a trailing line feed, which would spoil the header below.
    std::string token = testing::read_file(data / "capture-token");
    ASSERT_EQ(token.size(), 64u);

    httplib::Client client("127.0.0.1", port);
    httplib::Headers auth = {{"Authorization", "Bearer " + token}};
    auto denied = client.Post("/capture", R"({"content":"x"})", "application/json");
    // The client's result is empty when no HTTP answer came, so it is checked before it is
    // dereferenced.
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);
    auto posted = client.Post("/capture", auth, R"({"url":")" + server.url("/page") + R"("})", "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200) << posted->body;
    auto summary = nlohmann::json::parse(posted->body);
    EXPECT_EQ(summary["title"], "Loopback page");
    EXPECT_EQ(summary["sourceKind"], "url");

    // These three calls also pin the order of the events, since each one discards what it reads on
    // the way to its match.
    EXPECT_NE(read_until(session, "event notes_changed null"), "");
    EXPECT_NE(read_until(session, "window main show"), "");
    // The text searched for stops right after the page id, which leaves the event free to carry
    // more fields.
    EXPECT_NE(read_until(session, "event external_capture_imported {\"pageId\":\"" + summary["pageId"].get<std::string>()), "");
    // The session's own commands see the note the bridge wrote.
    ASSERT_OK(session.write_stdin("get_page_by_id {\"pageId\":\"" + summary["pageId"].get<std::string>() + "\"}\n"));
    std::string page = read_until(session, "ok {");
    EXPECT_NE(page.find("Hello from the test server."), std::string::npos) << page;
    // Closing the input is what tells the session to finish, so it must come before the wait.
    session.close_stdin();
    ASSERT_OK_AND_ASSIGN(auto ended, session.wait());
    EXPECT_EQ(ended.code, 0);
}

TEST_F(CaptureCli, SessionOptionsAreEachGivenOnceAndTelegramNeedsTheSidecar) {
    // A repeated option is tried both side by side and with another between, so a check of
    // neighbours alone would not pass. The rest are Telegram without the sidecar, a command mixed
    // with a session option, and an unknown option.
    const std::vector<std::vector<std::string>> refused = {
        {"--capture-bridge", "--capture-bridge"},
        {"--sidecar", "--capture-bridge", "--sidecar"},
        {"--capture-bridge", "--telegram"},
        {"--capture-bridge", "get_config"},
        {"--capture-bridge", "--unknown"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        ASSERT_OK_AND_ASSIGN(auto run, run_process(cli(args)));
        EXPECT_EQ(run.status.code, 2);
        EXPECT_TRUE(run.standard_error.starts_with("usage: halvo-cli")) << run.standard_error;
        // A bridge session leaves its token here, so a missing file shows that the arguments were
        // refused before the bridge was set up.
        EXPECT_FALSE(std::filesystem::exists(data / "capture-token"));
    }
}

}  // namespace
}  // namespace halvo
