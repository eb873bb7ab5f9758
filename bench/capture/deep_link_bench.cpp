// From `gio open 'halvo://capture?mode=url&url=…'` to the program's external_capture_imported,
// with the real program as the scheme's handler in a private XDG folder and the page served on
// 127.0.0.1: the first link starts the program (cold), later ones reach the running program
// through a second launch that hands them over.
//
//   deep_link_bench [--rounds R]
// Needs a display (scripts/with-display.sh) and HALVO_SOURCE_DIR; run from a Release build.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "http/local_server.h"
#include "support/scheme_handler.h"
#include "support/test_support.h"
#include "../support/command_bench.h"

namespace support = halvo::testing;
using halvo::bench::percentile;
using halvo::bench::time_ms;

int main(int argc, char** argv) {
    int rounds = 20;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);

    support::TempDir dir;
    support::LocalServer pages;
    pages.server().Get(R"(/page/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<title>Bench link " + req.matches[1].str() + "</title><article>Linked text.</article>", "text/html");
    });
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "halvo";
    const support::SchemeHandlerSetup setup{dir.path(), program, dir / "vault", dir / "app.err"};
    ::setenv("HALVO_DEV_LOG", "0", 1);
    ::setenv("HALVO_CAPTURE_BRIDGE_PORT", "0", 1);
    ::setenv("HALVO_FETCH_ALLOW_HOSTS", ("127.0.0.1:" + std::to_string(pages.port())).c_str(), 1);
    if (!support::install_scheme_handler(setup)) {
        std::fprintf(stderr, "xdg-mime failed\n");
        return 1;
    }
    auto open = [&](int n) {
        return time_ms([&] {
            if (support::gio_open(setup, "halvo://capture?mode=url&url=" + pages.url("/page/" + std::to_string(n))) != 0 ||
                !support::wait_for_events(setup, "external_capture_imported", size_t(n) + 1)) {
                std::fprintf(stderr, "link %d was not imported:\n%s\n", n, support::read_file(setup.log).c_str());
                if (pid_t pid = support::vault_owner_pid(setup.vault); pid > 0) ::kill(pid, SIGTERM);
                std::exit(1);
            }
        });
    };
    std::printf("gio open to external_capture_imported, program starting: %.1f ms\n", open(0));
    std::vector<double> running;
    for (int i = 1; i <= rounds; ++i) running.push_back(open(i));
    std::printf("gio open to external_capture_imported, program running: p50 %.1f ms  p95 %.1f ms  (n=%zu)\n",
                percentile(running, 0.5), percentile(running, 0.95), running.size());
    // The program ends before its folders are removed.
    if (pid_t pid = support::vault_owner_pid(setup.vault); pid > 0) {
        ::kill(pid, SIGTERM);
        while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
