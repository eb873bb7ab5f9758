// Sidecar benchmarks:
//   - latency of "agent_message" lines from the sidecar's write (stamped by the fake sidecar on
//     CLOCK_MONOTONIC) to the `sidecar_message` emit (stamped on receipt), p50/p99, and throughput;
//   - time from start_sidecar to the status "running", with the fake and with halvo-sidecar.
//
//   sidecar_supervisor_bench [--lines N] [--fake PATH] [--real PATH] [--starts N]
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/sidecar_supervisor.h"

namespace {

using namespace halvo;
namespace fs = std::filesystem;

// CLOCK_MONOTONIC is one clock for all processes of the machine, so a stamp made in the child can
// be subtracted from one made here. 2 s and 5 ns become 2000000005.
uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

// Takes the stamps in emit, under m_mutex, and wakes wait, which checks its condition again after
// each event.
class StampingEmitter final : public Emitter {
public:
    Result<void> emit(std::string_view event, std::string_view payload) override {
        // Read before the lock and the parsing, so neither adds to the latency.
        uint64_t received = monotonic_ns();
        std::lock_guard lock(m_mutex);
        if (event == "sidecar_message") {
            // The payload is a JSON string whose text is itself a JSON line, hence two parses: the
            // first undoes the quoting, the second reads the fields.
            auto line = nlohmann::json::parse(payload).get<std::string>();
            auto sent = nlohmann::json::parse(line).value("sentNs", uint64_t(0));
            // A line without "sentNs" yields 0 and gives no latency, but still moves m_first and
            // m_last below.
            if (sent) m_latencies_ns.push_back(received - sent);
            if (!m_first) m_first = received;
            m_last = received;
        } else if (event == "sidecar_status") {
            m_statuses.emplace_back(payload);
            m_status_at = received;
        }
        m_changed.notify_all();
        return {};
    }
    // Waits up to 60 s and answers the condition's last value, so false means time ran out. The
    // condition runs with m_mutex held: it may read the members but must not call back into emit
    // or wait.
    template <typename Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(*this); });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint64_t> m_latencies_ns;
    std::vector<std::string> m_statuses;
    // Zero in m_first means that no message has come yet.
    uint64_t m_first = 0, m_last = 0, m_status_at = 0;
};

// Rounds p * (n - 1) to the nearest index: for 10,000 values p99 is index 9899, and for 20 values
// p50 is index 10. No values give 0. The result is turned from nanoseconds into milliseconds.
double percentile_ms(std::vector<uint64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return double(values[index]) / 1e6;
}

// Starts the sidecar at `path` `starts` times; prints the time to "running" of each start.
void bench_start(const fs::path& path, int starts, const char* name) {
    std::vector<uint64_t> times;
    for (int i = 0; i < starts; ++i) {
        // A new emitter for each round, so the first entry in m_statuses belongs to this start.
        auto emitter = std::make_shared<StampingEmitter>();
        auto tasks = std::make_shared<TaskPool>(4);
        auto app = std::make_shared<AppHandle>(emitter, tasks);
        set_sidecar_launcher({path, std::chrono::milliseconds(10000)});
        uint64_t begun = monotonic_ns();
        start_sidecar(app);
        // The first status decides, whichever it is. After a timeout the && stops before front(),
        // which needs a non-empty list.
        bool running = emitter->wait([](StampingEmitter& e) { return !e.m_statuses.empty(); }) &&
                       emitter->m_statuses.front().find("\"running\"") != std::string::npos;
        if (running) times.push_back(emitter->m_status_at - begun);
        // Done before the check for failure, so a sidecar that did not reach "running" is shut
        // down too.
        shutdown_sidecar();
        tasks->wait_idle();
        if (!running) {
            std::printf("%s: did not start: %s\n", name, emitter->m_statuses.empty() ? "no status" : emitter->m_statuses.front().c_str());
            return;
        }
    }
    std::printf("%s start to running: p50 %.2f ms, max %.2f ms over %d starts\n", name, percentile_ms(times, 0.5),
                percentile_ms(times, 1.0), starts);
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 10000;
    int starts = 20;
    fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path fake = self / "fake_sidecar";
    fs::path real = self / "halvo-sidecar";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--lines") lines = std::atoi(argv[i + 1]);
        else if (flag == "--starts") starts = std::atoi(argv[i + 1]);
        else if (flag == "--fake") fake = argv[i + 1];
        else if (flag == "--real") real = argv[i + 1];
    }

    // The process id in the name keeps benchmarks running side by side from sharing a script.
    fs::path script = fs::temp_directory_path() / ("sidecar_bench_" + std::to_string(::getpid()));
    // The temporary stream closes at the end of this statement, so the script is complete before
    // the sidecar starts.
    std::ofstream(script) << "!stamp " << lines << " bench\n";
    ::setenv("FAKE_SCRIPT", script.c_str(), 1);
    auto emitter = std::make_shared<StampingEmitter>();
    auto tasks = std::make_shared<TaskPool>(4);
    auto app = std::make_shared<AppHandle>(emitter, tasks);
    set_sidecar_launcher({fake, std::chrono::milliseconds(10000)});
    start_sidecar(app);
    // Counts stamped lines only, so lines without a stamp do not end the wait early.
    bool all = emitter->wait([&](StampingEmitter& e) { return e.m_latencies_ns.size() >= size_t(lines); });
    // Shutdown and the idle wait come before the results, since the code below reads the emitter's
    // fields without its lock.
    shutdown_sidecar();
    tasks->wait_idle();
    // The script and its variable go away here, so the start timings below run without them.
    fs::remove(script);
    ::unsetenv("FAKE_SCRIPT");
    if (!all) {
        std::printf("only %zu of %d lines arrived\n", emitter->m_latencies_ns.size(), lines);
        return 1;
    }
    // From the first emit to the last, so start-up is left out: 10,000 lines over 0.5 s print as
    // 20000 lines/s. A single line spans no time and prints 0.
    double seconds = double(emitter->m_last - emitter->m_first) / 1e9;
    std::printf("agent_message lines: %d, write-to-emit p50 %.3f ms, p99 %.3f ms, max %.3f ms; %.0f lines/s\n", lines,
                percentile_ms(emitter->m_latencies_ns, 0.5), percentile_ms(emitter->m_latencies_ns, 0.99),
                percentile_ms(emitter->m_latencies_ns, 1.0), seconds > 0 ? double(lines) / seconds : 0.0);

    bench_start(fake, starts, "fake sidecar");
    // The real program is optional; without it only the fake's timings are printed.
    if (fs::exists(real)) bench_start(real, starts, "halvo-sidecar");
    return 0;
}
