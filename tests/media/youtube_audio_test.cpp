/*
 * The download task is run mostly against a fake yt-dlp script, which records its arguments and
 * plays out a title run followed by a download run. The tests compare the returned title and file,
 * the progress events sent through the app's emitter, and the exact error texts. Timeouts, a
 * downloader that cannot be found and the real program on loopback pages are covered as well. PATH
 * is state shared by the whole process, so the fixture saves it on entry and puts it back at the
 * end.
 */
#include "media/youtube_audio.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "commands/command_test_support.h"
#include "http/local_server.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

// Puts a fake yt-dlp (a shell script) first on PATH for the test's life; the real program stays
// reachable after it.
class YoutubeAudio : public ::testing::Test {
protected:
    // getenv gives null when PATH is unset, and a std::string must not be built from null, so an
    // empty string is saved instead.
    YoutubeAudio() : saved_path(std::getenv("PATH") ? std::getenv("PATH") : "") {
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(out);
    }
    // This runs after a failed assertion too, so a changed PATH does not leak into the next test.
    ~YoutubeAudio() override { ::setenv("PATH", saved_path.c_str(), 1); }

    // `title_part` runs for the title run, `download_part` for the download; both see "$@".
    void fake(const std::string& title_part, const std::string& download_part) {
        // Arguments are appended one per line, so the title run and the download run end up in one
        // file in the order they ran. The first argument tells the two apart, and the title branch
        // exits before the download part is reached unless title_part ends the script itself.
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (temp / "args").string() + "'\n" +
                             "if [ \"$1\" = --get-title ]; then\n" + title_part + "\nexit 0\nfi\n" + download_part + "\n";
        testing::write_file(bin / "yt-dlp", script);
        ::chmod((bin / "yt-dlp").c_str(), 0755);
        ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    }

    // The result type is qualified because the plain name means this fixture here. The caller's
    // temp_dir is overwritten, so downloads land in the test's own folder whatever options are
    // passed.
    Result<halvo::YoutubeAudio> run(const std::string& url, YoutubeAudioOptions options = {}) {
        options.temp_dir = out;
        return extract_youtube_audio_task(*app.app, url, options);
    }

    std::vector<std::string> progress_lines() {
        std::vector<std::string> lines;
        // Each event payload is JSON text, and its line member keeps the line ending that the
        // downloader wrote.
        for (const auto& e : app.emitter->events()) lines.push_back(nlohmann::json::parse(e.payload)["line"]);
        return lines;
    }

    std::string saved_path;
    TempDir temp;
    // Members are initialised in the order they are declared, so temp must stay above bin and out,
    // which are built from it.
    std::filesystem::path bin = temp / "bin";
    std::filesystem::path out = temp / "out";
    testing::TestApp app;
};

// The file name the download run was asked for, with the extension filled in: "$6" is the
// template, after "--no-playlist --no-part -f FORMAT -o".
constexpr const char* k_write_m4a =
    "name=$(printf '%s' \"$6\" | sed 's/%(ext)s$/m4a/'); printf 'audio' > \"$name\"; printf 'part' > \"$name.part\"";

TEST_F(YoutubeAudio, DownloadsWithTitleAndExactArguments) {
    // The title run prints a blank line, a padded title and a further line; the first line with
    // text, trimmed, is the one expected. The download writes one progress line ended by a newline
    // and one ended by a carriage return, then the audio file with a .part file beside it, which
    // must not be picked as the result.
    fake("echo; echo '  A title  '; echo second", std::string("echo '[download] 50%' >&2; printf '[download] 100%%\\r' >&2; ") + k_write_m4a);
    ASSERT_OK_AND_ASSIGN(auto audio, run("https://video.example/watch?v=1"));
    EXPECT_EQ(audio.title, "A title");
    std::filesystem::path file = audio.filePath;
    EXPECT_EQ(file.parent_path(), out);
    EXPECT_TRUE(file.filename().string().starts_with("halvo_yt_"));
    EXPECT_EQ(file.extension(), ".m4a");
    EXPECT_EQ(testing::read_file(file), "audio");
    EXPECT_EQ(progress_lines(), (std::vector<std::string>{"[download] 50%\n", "[download] 100%\r"}));
    // The output name is chosen at run time, so the expected template is rebuilt from the returned
    // file: its stem followed by the extension placeholder. Both runs must put a double dash
    // before the address.
    std::string want_args = "--get-title\n--no-playlist\n--skip-download\n--\nhttps://video.example/watch?v=1\n"
                            "--no-playlist\n--no-part\n-f\n"
                            "bestaudio[ext=m4a]/bestaudio[ext=mp3]/bestaudio[ext=ogg]/bestaudio[ext=webm]/bestaudio/best\n-o\n" +
                            (out / file.stem()).string() + ".%(ext)s\n--\nhttps://video.example/watch?v=1\n";
    EXPECT_EQ(testing::read_file(temp / "args"), want_args);
    // Comparing the dumped text of an ordered object also fixes the order of the keys, with
    // filePath first.
    EXPECT_EQ(to_json(audio).dump(), nlohmann::ordered_json({{"filePath", audio.filePath}, {"title", "A title"}}).dump());
}

TEST_F(YoutubeAudio, FailedDownloadsSayWhatTheDownloaderSaidLast) {
    ::setenv("HALVO_SECRETS_PASSPHRASE", "sekrit-passphrase", 1);
    struct Case {
        const char* name;
        std::string download;
        std::string error;
    };
    const std::string long_line(1000, 'x');
    // The error quotes the last line that is not blank, trimmed, with escape and bell characters
    // removed and anything beyond 700 characters replaced by dots. A process killed by a signal
    // has no exit code and reads as None. The macOS text needs both marker phrases, on one line or
    // on separate ones; a phrase split by a line break does not count. An empty error field means
    // that only the start of the message is checked.
    const Case cases[] = {
        {"exit 1", "echo 'first' >&2; echo '  ERROR: boom  ' >&2; echo '   ' >&2; exit 1",
         "yt-dlp exited with code Some(1). Last output: ERROR: boom"},
        {"signal, no output", "kill -9 $$", "yt-dlp exited with code None."},
        {"long last line", "printf '%1000s\\n' '' | tr ' ' x >&2; exit 2",
         "yt-dlp exited with code Some(2). Last output: " + long_line.substr(0, 700) + "..."},
        {"control characters", "printf 'bad \\033[31mred\\007 end\\n' >&2; exit 3",
         "yt-dlp exited with code Some(3). Last output: bad [31mred end"},
        {"macOS markers across lines", "printf 'Failed to load Python shared\\n library\\n' >&2; echo 'different Team IDs' >&2; exit 1",
         "yt-dlp exited with code Some(1). Last output: different Team IDs"},
        {"macOS markers in one line", "echo 'Failed to load Python shared library, different Team IDs' >&2; kill -9 $$",
         "Halvo could not start the bundled YouTube downloader because macOS blocked one of its embedded libraries. Update "
         "Halvo and try again."},
        {"macOS markers", "echo 'x Failed to load Python shared library y' >&2; echo 'different Team IDs' >&2; exit 1",
         "Halvo could not start the bundled YouTube downloader because macOS blocked one of its embedded libraries. Update "
         "Halvo and try again."},
        {"no file", "exit 0", "yt-dlp did not produce output file"},
        {"environment without secrets", "env >&2; exit 4", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events from the row before would otherwise be searched again under this row's name.
        app.emitter->clear();
        fake("echo title", c.download);
        auto result = run("https://video.example/x");
        ASSERT_FALSE(result.ok());
        if (!c.error.empty()) EXPECT_EQ(result.error().message(), c.error);
        else EXPECT_TRUE(result.error().message().starts_with("yt-dlp exited with code Some(4). Last output: "));
        // The env row prints everything the child inherited, so the passphrase set above would
        // show up in the message or in a progress line if it had been passed on.
        EXPECT_EQ(result.error().message().find("sekrit"), std::string::npos);
        for (const auto& line : progress_lines()) EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
    }
    ::unsetenv("HALVO_SECRETS_PASSPHRASE");
}

TEST_F(YoutubeAudio, SilentRunsAreEnded) {
    // With exec the sleep takes over the shell's process, so ending that process ends the sleep
    // instead of leaving it behind as an orphan.
    fake("exec sleep 30", "exec sleep 30");
    YoutubeAudioOptions quick;
    // A title run that takes too long is not fatal: the download is still tried, and the error
    // expected below names its 300 ms of silence and not these 200 ms.
    quick.title_timeout = std::chrono::milliseconds(200);
    quick.silence_timeout = std::chrono::milliseconds(300);
    auto result = run("https://video.example/x", quick);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "yt-dlp produced no output for 300 ms");
    EXPECT_TRUE(progress_lines().empty());
}

TEST_F(YoutubeAudio, MissingDownloaderIsNamed) {
    ::setenv("PATH", bin.c_str(), 1);  // an empty folder
    auto result = run("https://video.example/x");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message().starts_with("yt-dlp not found: ")) << result.error().message();
}

// The real downloader against pages on 127.0.0.1: nothing leaves the machine.
TEST_F(YoutubeAudio, RealDownloaderOnLoopback) {
    // This test does not call fake, so PATH is as inherited and an installed yt-dlp can be found.
    if (!yt_dlp_command().ok()) GTEST_SKIP() << "yt-dlp is not installed";
    testing::LocalServer server;
    const std::string media(4096, 'm');
    server.server().Get("/media/clip.m4a", [&](const httplib::Request&, httplib::Response& res) { res.set_content(media, "audio/mp4"); });
    server.server().Get("/page", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><head><title>Clip page</title></head><body><video src=\"/media/clip.m4a\"></video></body></html>",
                        "text/html");
    });

    ASSERT_OK_AND_ASSIGN(auto direct, run(server.url("/media/clip.m4a")));
    // A bare media file has no page title, so the title comes from the file name in the address.
    EXPECT_EQ(direct.title, "clip");
    std::filesystem::path file = direct.filePath;
    EXPECT_TRUE(file.filename().string().starts_with("halvo_yt_"));
    EXPECT_EQ(file.extension(), ".m4a");
    EXPECT_EQ(testing::read_file(file), media);

    ASSERT_OK_AND_ASSIGN(auto page, run(server.url("/page")));
    EXPECT_EQ(page.title, "Clip page (1)");

    // After "--" an address that looks like an option is only an address.
    auto marker = temp / "ran";
    // Read as an option, this text would make the downloader run touch, and the marker file would
    // show it.
    auto refused = run("--exec=touch " + marker.string());
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace halvo
