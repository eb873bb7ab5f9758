// The capture deep link on the real program under Xvfb: halvo.desktop made the handler of
// x-scheme-handler/halvo in a private XDG folder, `gio open` of a capture link starts the
// program, a second link reaches the running one through a second launch that hands it over and
// ends with 0, and each link becomes a source note announced by external_capture_imported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/local_server.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::filesystem::path program() {
    const char* dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "bin" / "halvo";
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The captured notes of the vault (start-up writes templates there too).
std::vector<std::string> captured_notes(const std::filesystem::path& vault) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(vault)) {
        if (entry.path().extension() != ".md") continue;
        std::string text = testing::read_file(entry.path());
        if (text.find("Text of ") != std::string::npos) out.push_back(text);
    }
    return out;
}

// The pid the running program wrote into the vault's ownership lock, or 0.
pid_t owner_pid(const std::filesystem::path& vault) {
    std::string text = testing::read_file(vault / ".halvo" / "owner.lock");
    size_t at = text.find("\"pid\":");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
}

// A program the test started through gio is no child of ours: it is ended here whatever failed.
struct EndOwner {
    std::filesystem::path vault;
    ~EndOwner() {
        if (pid_t pid = owner_pid(vault); pid > 0) ::kill(pid, SIGTERM);
    }
};

TEST(CaptureDeepLink, GioOpenStartsTheProgramAndASecondLinkIsHandedOver) {
    TempDir dir;
    testing::LocalServer pages;
    pages.server().Get(R"(/page/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<title>Linked " + req.matches[1].str() + "</title><p>Text of " + req.matches[1].str() + "</p>",
                        "text/html");
    });
    const auto data_home = dir / "data";
    const auto config_home = dir / "config";
    const auto vault = dir / "vault";
    std::filesystem::create_directories(vault);
    std::filesystem::create_directories(config_home);
    testing::write_file(data_home / "app.halvo.desktop" / ".halvo.json",
                        "{\"notesDir\": \"" + vault.string() + "\", \"dbPath\": \".halvo/index.db\"}");

    // The installed desktop file with the program's path in place of "halvo".
    std::string desktop = testing::read_file(testing::source_dir() / "app" / "halvo.desktop");
    desktop.replace(desktop.find("Exec=halvo"), 10, "Exec=" + program().string());
    testing::write_file(data_home / "applications" / "halvo.desktop", desktop);

    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    ::setenv("HALVO_TEST_AUTOMATION", "1", 1);
    ::setenv("HALVO_DEV_LOG", "0", 1);
    ::setenv("HALVO_CAPTURE_BRIDGE_PORT", "0", 1);
    ::setenv("HALVO_FETCH_ALLOW_HOSTS", ("127.0.0.1:" + std::to_string(pages.port())).c_str(), 1);
    ASSERT_EQ(std::system("xdg-mime default halvo.desktop x-scheme-handler/halvo"), 0);

    EndOwner end_owner{vault};
    const auto log = dir / "app.err";
    auto link = [&](const std::string& name) { return "halvo://capture?mode=url&url=" + pages.url("/page/" + name); };
    ASSERT_EQ(std::system(("gio open '" + link("first") + "' 2>>" + log.string()).c_str()), 0);
    auto log_text = [&] { return testing::read_file(log); };
    ASSERT_TRUE(testing::eventually([&] { return count_of(log_text(), "halvo: event external_capture_imported") == 1; }))
        << log_text();

    // A second launch with a link hands it to the running program and ends with 0.
    pid_t second = ::fork();
    if (second == 0) {
        std::string path = program().string();
        std::string url = link("second");
        ::execl(path.c_str(), path.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(std::system(("gio open '" + link("third") + "' 2>>" + log.string()).c_str()), 0);
    ASSERT_TRUE(testing::eventually([&] { return count_of(log_text(), "halvo: event external_capture_imported") == 3; }))
        << log_text();

    std::string text = log_text();
    for (const char* name : {"first", "second", "third"})
        EXPECT_NE(text.find(std::string("\"sourceKind\":\"url\",\"title\":\"Linked ") + name + "\"}"), std::string::npos) << name;
    EXPECT_EQ(count_of(text, "halvo: event external_capture_wake"), 3u);
    EXPECT_EQ(captured_notes(vault).size(), 3u);

    pid_t first = owner_pid(vault);
    ASSERT_GT(first, 0);
    ::kill(first, SIGTERM);
    EXPECT_TRUE(testing::eventually([&] { return ::kill(first, 0) != 0; }));
}

}  // namespace
}  // namespace halvo
