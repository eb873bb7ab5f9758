// halvo-sidecar: carries out the desktop application's AI runs. Requests arrive as JSON lines on
// standard input; events leave as JSON lines on standard output after "SIDECAR_READY";
// diagnostics go to standard error. The program ends when standard input closes.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <cstring>
#include <filesystem>

#include "line_writer.h"
#include "request_router.h"

namespace {

// "--exec-agent PARENT COMMAND ARGS...": the first step of every ACP agent. The agent leads a
// process group of its own (so it and what it starts can be ended together) and is killed when
// the sidecar dies, even by SIGKILL.
[[noreturn]] void exec_agent(char** argv) {
    pid_t parent = pid_t(std::atol(argv[2]));
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the sidecar died before the signal was armed
    ::execvp(argv[3], argv + 3);
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--exec-agent") == 0) exec_agent(argv);

    // The application may die without closing our input: go with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);

    halvo::sidecar::LineWriter writer(stdout);
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    halvo::sidecar::RequestRouter router(writer, self);
    writer.write_ready();
    std::string line;
    while (std::getline(std::cin, line)) router.handle_line(line);
    router.shutdown();
    std::fflush(stderr);
    // Runs still streaming on their threads stop with the process; nothing of them is written.
    std::_Exit(0);
}
