// Time from a note written on disk to the `notes_changed` the watcher sends, on a generated vault
// (default 10,000 notes, managed layout), with the real inotify watcher and synchronisation:
//   W1 a note rewritten after the run window has passed (the run starts at once), each write
//      waiting for the previous run's event; median, 90th percentile and maximum;
//   W2 a note rewritten right after a run: the change waits for the window, then runs.
// The index is brought in step before the watcher starts, so the timings are of one change.
//
//   watcher_bench [--notes N] [--work DIR] [--seed S] [--rounds R] [--keep]
// Run from a Release build. The work folder is emptied first, unless --keep finds the vault and
// index of an earlier run there (its notes are then changed further).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indexed_vault.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "vault_generator.h"
#include "watcher/watcher_service.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

// Counts `notes_changed` and lets the benchmark wait for the next one.
class CountingEmitter final : public Emitter {
public:
    Result<void> emit(std::string_view event, std::string_view) override {
        if (event != "notes_changed") return {};
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
            m_last = Clock::now();
        }
        m_signal.notify_all();
        return {};
    }
    size_t count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // The time of the event after the first `seen`; exits when none comes within a minute.
    Clock::time_point wait_beyond(size_t seen) {
        std::unique_lock lock(m_mutex);
        if (!m_signal.wait_for(lock, std::chrono::minutes(1), [&] { return m_count > seen; })) {
            std::fprintf(stderr, "no notes_changed within a minute\n");
            std::exit(1);
        }
        return m_last;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_signal;
    size_t m_count = 0;
    Clock::time_point m_last;
};

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

int main(int argc, char** argv) {
    const VaultBenchOptions options = parse_vault_bench_options(
        argc, argv, {.work = fs::temp_directory_path() / "halvo-watcher-bench", .rounds = 15});
    const fs::path vault = options.work / "vault";
    const bool reuse = options.keep && fs::exists(options.work / "index.db") && fs::exists(vault / "pages");
    GeneratedVault generated;
    if (reuse) {
        for (size_t index = 0; index < options.notes; ++index)
            generated.notes.push_back(vault / "pages" / ("note-" + std::to_string(index) + ".md"));
    } else {
        fs::remove_all(options.work);
        generated = generate_vault(vault, options.notes, VaultStyle::Managed, options.seed);
    }

    auto [database, config, first_sync_ms] = open_indexed_vault(options.work, reuse);

    // The AppState borrows the connection; it is taken back before the Database closes it.
    auto state = std::make_shared<AppState>(options.work / ".halvo.json", options.work, DbConnection(database.handle()), config);
    auto emitter = std::make_shared<CountingEmitter>();
    auto app = std::make_shared<AppHandle>(emitter, std::make_shared<TaskPool>(1));
    app->states().manage(state);
    auto service = std::make_shared<WatcherService>(app);
    if (auto watched = service->watch(vault); !watched.ok()) {
        std::fprintf(stderr, "watching: %s\n", watched.error().to_string().c_str());
        return 1;
    }

    std::vector<double> at_once;
    std::vector<double> in_window;
    Clock::time_point last_event = Clock::now() - std::chrono::seconds(10);
    for (int round = 0; round < options.rounds; ++round) {
        const size_t index = size_t(round * 7919) % generated.notes.size();
        const std::string text = generate_note_text(index, options.notes, options.seed + 1 + uint32_t(round));
        // W1 waits out the window so the write starts a run at once (the run's own write-back
        // events are answered without a second synchronisation).
        // The run after the previous write-back may itself have started up to a window later.
        std::this_thread::sleep_until(last_event + 2 * k_watcher_run_window + std::chrono::milliseconds(300));
        size_t seen = emitter->count();
        auto written = Clock::now();
        write_text(generated.notes[index], text);
        last_event = emitter->wait_beyond(seen);
        at_once.push_back(ms_between(written, last_event));

        // W2: the next change comes right after that run.
        const size_t other = (index + 1) % generated.notes.size();
        seen = emitter->count();
        written = Clock::now();
        write_text(generated.notes[other], generate_note_text(other, options.notes, options.seed + 100 + uint32_t(round)));
        last_event = emitter->wait_beyond(seen);
        in_window.push_back(ms_between(written, last_event));
    }
    service->stop();
    (void)state->db.with_even_if_poisoned([](DbConnection& connection, bool) { (void)connection.release(); });

    std::printf("watcher on %zu notes, %d rounds\n", options.notes, options.rounds);
    std::printf("W1 write -> notes_changed, run at once: median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                percentile(at_once, 0.5), percentile(at_once, 0.9), percentile(at_once, 1.0));
    std::printf("W2 write right after a run -> notes_changed: median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                percentile(in_window, 0.5), percentile(in_window, 0.9), percentile(in_window, 1.0));
    return 0;
}
