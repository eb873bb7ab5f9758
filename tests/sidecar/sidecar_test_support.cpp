#include "sidecar/sidecar_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace halvo::testing {

std::filesystem::path fake_sidecar_path() {
    const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(binary_dir ? binary_dir : ".") / "bin" / "fake_sidecar";
}

void set_fake_environment(const std::vector<std::pair<std::string, std::string>>& variables) {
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
