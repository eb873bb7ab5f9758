/*
 * Supports tests that drive a real child process: the environment it inherits is prepared here,
 * its pid and state are read back from a file and /proc, and a Unix socket can hold it until the
 * test lets it go on. ReadinessGate works in one order, constructor, wait_arrival(), open(), and a
 * failed step turns the later ones into no-ops. WaitingEmitter stores events under a mutex and
 * wakes the threads waiting for a condition on them.
 */
#include "sidecar/sidecar_test_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace halvo::testing {

std::filesystem::path fake_sidecar_path() {
    const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(binary_dir ? binary_dir : ".") / "bin" / "fake_sidecar";
}

void set_fake_environment(const std::vector<std::pair<std::string, std::string>>& variables) {
    // Names are collected before the first unsetenv, because that call changes the environ array
    // this loop walks.
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("FAKE_")) names.emplace_back(text.substr(0, text.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // state letter is counted from the last one: in "42 (a) b) S 1" it is the S two characters on.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool wait_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

pid_t read_pid_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    pid_t pid = -1;
    file >> pid;
    return file ? pid : -1;
}

ReadinessGate::ReadinessGate(std::filesystem::path path) : m_path(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = m_path.string();
    // An equal length is refused too: the terminating zero, left by the zeroed address, needs the
    // last byte.
    if (name.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name.c_str(), name.size());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener.get(), 4) == 0)
        m_listener = std::move(listener);
}

bool ReadinessGate::wait_arrival() {
    if (!m_listener) return false;
    pollfd ready{m_listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) return false;
    m_arrived.reset(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return bool(m_arrived);
}

void ReadinessGate::open() {
    if (!m_arrived) return;
    // A fake killed at the gate has closed its end: no SIGPIPE for the late byte.
    (void)::send(m_arrived.get(), "g", 1, MSG_NOSIGNAL);
    // Clearing the descriptor makes a second open() do nothing until wait_arrival() accepts
    // another connection.
    m_arrived.reset();
}

Result<void> WaitingEmitter::emit(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(m_mutex);
    m_events.push_back({std::string(event), std::string(payload_json)});
    m_changed.notify_all();
    return {};
}

std::vector<Event> WaitingEmitter::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<Event> WaitingEmitter::named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& event : events())
        if (event.name == name) out.push_back(event);
    return out;
}

// `ready` runs with m_mutex held, so it must use the vector it is given and not call events() or
// named(), which lock the same mutex. It is tested before any waiting, so events that came earlier
// count.
bool WaitingEmitter::wait_until(const std::function<bool(const std::vector<Event>&)>& ready) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return ready(m_events); });
}

bool WaitingEmitter::wait_for(std::string_view name, size_t count) const {
    return wait_until([&](const std::vector<Event>& events) {
        size_t seen = 0;
        for (const auto& event : events) seen += event.name == name;
        return seen >= count;
    });
}

}  // namespace halvo::testing
