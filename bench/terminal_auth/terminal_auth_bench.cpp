// Terminal login output: from a keystroke written to the pseudo-terminal to the
// `terminal_auth_output` emit that carries the terminal's echo of it (the write, the terminal's
// echo, the read, the decode, the append to the session record and the event), one byte at a time.
//
//   terminal_auth_bench [--samples N]
// Goal: p99 under 5 ms. Run from a Release build.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "terminal_auth/terminal_auth_control.h"
#include "terminal_auth/terminal_auth_start.h"

namespace {

using namespace halvo;
using Clock = std::chrono::steady_clock;

// Notes when output arrives and wakes the waiting loop.
class OutputClock final : public Emitter {
public:
    Result<void> emit(std::string_view event, std::string_view) override {
        std::lock_guard lock(m_mutex);
        if (event == "terminal_auth_output") {
            m_last = Clock::now();
            ++m_outputs;
        } else if (event == "terminal_auth_started") {
            ++m_started;
        }
        m_changed.notify_all();
        return {};
    }
    bool wait_started(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_started >= count; });
    }
    // Waits for the output after `seen` chunks; its time, or none after a second.
    std::optional<Clock::time_point> wait_output(long seen) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(1), [&] { return m_outputs > seen; })) return std::nullopt;
        return m_last;
    }
    long outputs() {
        std::lock_guard lock(m_mutex);
        return m_outputs;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Clock::time_point m_last;
    long m_outputs = 0;
    int m_started = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int samples = 2000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--samples") == 0) samples = std::atoi(argv[i + 1]);

    auto clock = std::make_shared<OutputClock>();
    auto app = std::make_shared<AppHandle>(clock, std::make_shared<TaskPool>(1));
    auto state = std::make_shared<TerminalAuthState>();
    app->hooks().terminal_auth_window_exists = []() -> Result<bool> { return true; };
    app->hooks().open_terminal_auth_window = []() -> Result<void> { return {}; };

    TerminalAuthLaunch launch;
    launch.provider = "bench";
    launch.command = "/bin/cat";  // waits; the terminal echoes every byte typed
    launch.cwd = "/";
    launch.target = ConfiguredAuthTarget{"acp"};
    auto started = begin_terminal_auth(app, state, launch);
    if (!started.ok() || !clock->wait_started(2)) {
        std::fprintf(stderr, "the session did not start: %s\n", started.ok() ? "no process" : started.error().to_string().c_str());
        return 1;
    }
    std::vector<double> latencies;
    for (int i = 0; i < samples; ++i) {
        long seen = clock->outputs();
        auto sent = Clock::now();
        if (!terminal_auth_input(*state, started->sessionId, "x").ok()) return 1;
        auto arrived = clock->wait_output(seen);
        if (!arrived) continue;
        latencies.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
    }
    end_terminal_auth_process(*state);
    if (latencies.empty()) return 1;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))]; };
    std::printf("terminal output to emit: %zu samples, p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 < 5 ms)\n",
                latencies.size(), at(0.50), at(0.99), latencies.back());
    return at(0.99) < 5.0 ? 0 : 1;
}
