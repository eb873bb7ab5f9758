// The capture deep link on the real program under Xvfb: halvo.desktop made the handler of
// x-scheme-handler/halvo in a private XDG folder, `gio open` of a capture link starts the
// program, a second link reaches the running one through a second launch that hands it over and
// ends with 0, and each link becomes a source note announced by external_capture_imported. The
// capture bridge the program starts takes a capture from a program holding the install's token.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/local_server.h"
#include "support/scheme_handler.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::count_occurrences;
using testing::TempDir;

std::filesystem::path program() {
    const char* dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "bin" / "halvo";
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

// A port that was free a moment ago, for the program's bridge.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A program the test started through gio is no child of ours: it is ended here whatever failed.
struct EndOwner {
    std::filesystem::path vault;
    ~EndOwner() {
        if (pid_t pid = testing::vault_owner_pid(vault); pid > 0) ::kill(pid, SIGTERM);
    }
};

TEST(CaptureDeepLink, GioOpenStartsTheProgramAndASecondLinkIsHandedOver) {
    const int bridge_port = free_loopback_port();
    ASSERT_GT(bridge_port, 0);
    TempDir dir;
    testing::LocalServer pages;
    pages.server().Get(R"(/page/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<title>Linked " + req.matches[1].str() + "</title><p>Text of " + req.matches[1].str() + "</p>",
                        "text/html");
    });
    const testing::SchemeHandlerSetup setup{dir.path(), program(), dir / "vault", dir / "app.err"};
    ::setenv("HALVO_DEV_LOG", "0", 1);
    ::setenv("HALVO_CAPTURE_BRIDGE_PORT", std::to_string(bridge_port).c_str(), 1);
    ::setenv("HALVO_FETCH_ALLOW_HOSTS", ("127.0.0.1:" + std::to_string(pages.port())).c_str(), 1);
    ASSERT_TRUE(testing::install_scheme_handler(setup));
    EndOwner end_owner{setup.vault};

    auto link = [&](const std::string& name) { return "halvo://capture?mode=url&url=" + pages.url("/page/" + name); };
    auto log_text = [&] { return testing::read_file(setup.log); };
    auto imported = [&](size_t n) { return testing::wait_for_events(setup, "external_capture_imported", n); };
    ASSERT_EQ(testing::gio_open(setup, link("first")), 0);
    ASSERT_TRUE(imported(1)) << log_text();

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
    ASSERT_EQ(testing::gio_open(setup, link("third")), 0);
    ASSERT_TRUE(imported(3)) << log_text();

    std::string text = log_text();
    for (const char* name : {"first", "second", "third"})
        EXPECT_NE(text.find(std::string("\"sourceKind\":\"url\",\"title\":\"Linked ") + name + "\"}"), std::string::npos) << name;
    EXPECT_EQ(count_occurrences(text, "halvo: event external_capture_wake"), 3u);
    EXPECT_EQ(captured_notes(setup.vault).size(), 3u);

    // The bridge started with the program writes a capture sent with the token it made.
    std::string token = testing::read_file(testing::app_data_dir(setup) / "capture-token");
    ASSERT_EQ(token.size(), 64u);
    httplib::Client bridge("127.0.0.1", bridge_port);
    auto posted = bridge.Post("/capture", {{"Authorization", "Bearer " + token}},
                              R"({"title":"Bridged","content":"Text of the bridge","open":false})", "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200) << posted->body;
    ASSERT_TRUE(imported(4)) << log_text();
    EXPECT_NE(log_text().find("\"title\":\"Bridged\"}"), std::string::npos);
    EXPECT_EQ(captured_notes(setup.vault).size(), 4u);

    pid_t first = testing::vault_owner_pid(setup.vault);
    ASSERT_GT(first, 0);
    ::kill(first, SIGTERM);
    EXPECT_TRUE(testing::eventually([&] { return ::kill(first, 0) != 0; }));
}

}  // namespace
}  // namespace halvo
