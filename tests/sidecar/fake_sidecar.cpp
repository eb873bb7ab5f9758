// A stand-in for halvo-sidecar in tests and benchmarks, its behaviour chosen by its environment:
//   FAKE_PID_FILE             write this process's pid there first
//   FAKE_GRANDCHILD_PID_FILE  start `sleep 600` (a grandchild of the application) and write its pid
//   FAKE_STARTUP_STDOUT       lines ("\n"-separated) printed on standard output before readiness
//   FAKE_STARTUP_STDERR       lines printed on standard error before readiness
//   FAKE_READY_GATE           a Unix socket a test listens on: connect to it before the readiness
//                             line and wait there until the test sends a byte or closes it
//   FAKE_READY_AFTER_MS       wait this long before the readiness line
//   FAKE_READY_LINE           the readiness line as printed (default "SIDECAR_READY"); "never": none;
//                             "exit": exit with code 3 instead
//   FAKE_SCRIPT               a file of lines replayed after readiness: a plain line goes to
//                             standard output; "!stderr TEXT", "!sleep MS", "!wait" (read one
//                             request), "!exit CODE", "!signal N", "!stamp N RUN" (N agent_message
//                             lines stamped with their CLOCK_MONOTONIC send time in "sentNs"),
//                             "!long N" (one line of N "x"), "!text N C RUN" (N agent_message
//                             lines for RUN, each of C "€")
//   FAKE_REQUEST_LOG          every request line read is appended there
//   FAKE_ECHO                 "1": every request comes back as {"type":"echo","request":"<line>"}
//   FAKE_CRASH_AFTER          after this many requests: FAKE_CRASH_SIGNAL (raise) or FAKE_CRASH_EXIT
// It exits 0 at the end of its input.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

void print_lines(std::FILE* stream, const std::string& text) {
    if (text.empty()) return;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

void write_pid(const std::string& path, pid_t pid) {
    if (path.empty()) return;
    std::ofstream(path) << pid << "\n";
}

int requests_read = 0;

// One request line from standard input; false at its end.
bool read_request(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    ++requests_read;
    if (auto log = env("FAKE_REQUEST_LOG"); !log.empty()) std::ofstream(log, std::ios::app) << line << "\n";
    if (env("FAKE_ECHO") == "1") {
        nlohmann::json echo = {{"type", "echo"}, {"request", line}};
        std::printf("%s\n", echo.dump().c_str());
        std::fflush(stdout);
    }
    if (auto after = env("FAKE_CRASH_AFTER"); !after.empty() && requests_read >= std::atoi(after.c_str())) {
        if (auto signal = env("FAKE_CRASH_SIGNAL"); !signal.empty()) ::raise(std::atoi(signal.c_str()));
        std::exit(std::atoi(env("FAKE_CRASH_EXIT", "1").c_str()));
    }
    return true;
}

// Exits with code 4 when the gate cannot be reached, so a test never takes a skipped gate for a passed one.
void pass_gate(const std::string& path) {
    if (path.empty()) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) std::exit(4);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(4);
    char byte;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

void stamp_lines(int count, const std::string& run) {
    for (int i = 0; i < count; ++i) {
        std::printf(R"({"type":"agent_message","runId":"%s","data":{"type":"text","text":"x"},"sentNs":%llu})" "\n",
                    run.c_str(), static_cast<unsigned long long>(monotonic_ns()));
        std::fflush(stdout);
    }
}

void replay_script(const std::string& path) {
    std::ifstream script(path);
    std::string line;
    while (std::getline(script, line)) {
        if (line.rfind("!stderr ", 0) == 0) {
            std::fprintf(stderr, "%s\n", line.substr(8).c_str());
            std::fflush(stderr);
        } else if (line.rfind("!sleep ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 7)));
        } else if (line == "!wait") {
            std::string request;
            if (!read_request(request)) std::exit(0);
        } else if (line.rfind("!exit ", 0) == 0) {
            std::exit(std::atoi(line.c_str() + 6));
        } else if (line.rfind("!signal ", 0) == 0) {
            ::raise(std::atoi(line.c_str() + 8));
        } else if (line.rfind("!long ", 0) == 0) {
            std::string out(std::strtoull(line.c_str() + 6, nullptr, 10), 'x');
            std::printf("%s\n", out.c_str());
            std::fflush(stdout);
        } else if (line.rfind("!text ", 0) == 0) {
            std::istringstream words(line.substr(6));
            int count = 0;
            size_t chars = 0;
            std::string run;
            words >> count >> chars >> run;
            std::string text;
            for (size_t i = 0; i < chars; ++i) text += "\xE2\x82\xAC";
            nlohmann::json message = {{"type", "agent_message"}, {"runId", run}, {"data", {{"type", "text"}, {"text", text}}}};
            for (int i = 0; i < count; ++i) std::printf("%s\n", message.dump().c_str());
            std::fflush(stdout);
        } else if (line.rfind("!stamp ", 0) == 0) {
            std::istringstream words(line.substr(7));
            int count = 0;
            std::string run;
            words >> count >> run;
            stamp_lines(count, run);
        } else {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main() {
    write_pid(env("FAKE_PID_FILE"), ::getpid());
    if (auto file = env("FAKE_GRANDCHILD_PID_FILE"); !file.empty()) {
        pid_t grandchild = -1;
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "600";
        char* argv[] = {sleep_path, seconds, nullptr};
        if (::posix_spawn(&grandchild, sleep_path, nullptr, nullptr, argv, environ) == 0) write_pid(file, grandchild);
    }
    print_lines(stdout, env("FAKE_STARTUP_STDOUT"));
    print_lines(stderr, env("FAKE_STARTUP_STDERR"));
    pass_gate(env("FAKE_READY_GATE"));
    if (auto delay = env("FAKE_READY_AFTER_MS"); !delay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
    std::string ready = env("FAKE_READY_LINE", "SIDECAR_READY");
    if (ready == "never") {
        for (;;) ::pause();
    }
    if (ready == "exit") return 3;
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);
    if (auto script = env("FAKE_SCRIPT"); !script.empty()) replay_script(script);
    std::string request;
    while (read_request(request)) {
    }
    return 0;
}
