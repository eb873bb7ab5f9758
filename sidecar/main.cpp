// halvo-sidecar: carries out the desktop application's AI runs. Requests arrive as JSON lines on
// standard input; events leave as JSON lines on standard output after "SIDECAR_READY";
// diagnostics go to standard error. The program ends when standard input closes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "line_writer.h"
#include "request_router.h"

int main() {
    // No parent-death signal here: the application may start us from a short-lived thread, whose
    // end would look like the parent's death. Its death closes our input, which ends us as well.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);

    halvo::sidecar::LineWriter writer(stdout);
    halvo::sidecar::RequestRouter router(writer);
    writer.write_ready();
    std::string line;
    while (std::getline(std::cin, line)) router.handle_line(line);
    router.shutdown();
    std::fflush(stderr);
    // Runs still streaming on their threads stop with the process; nothing of them is written.
    std::_Exit(0);
}
