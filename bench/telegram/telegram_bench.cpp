// The bot's long poll against a stand-in Bot API on 127.0.0.1: 1,000 queued updates through the
// loop with a handler that confirms each offset through update_config (updates per second), and
// the time from an update queued at the server to the handler's entry (p50/p95 over 200 updates,
// one at a time, each arriving while the loop's request is held open; target p95 under 20 ms).
//
//   telegram_bench
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "state/app_handle.h"
#include "state/managed_state.h"
#include "telegram/fake_bot_api.h"
#include "telegram/poll_loop.h"
#include "../support/timing.h"

namespace fs = std::filesystem;
using namespace halvo;
using Clock = std::chrono::steady_clock;
using halvo::bench::percentile;

namespace {

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> entries;  // by update id - 1
    size_t count = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
    char pattern[] = "/tmp/halvo-telegram-bench-XXXXXX";
    fs::path dir = mkdtemp(pattern);
    HalvoConfig config;
    config.telegram.enabled = true;
    auto state = std::make_shared<AppState>(dir / ".halvo.json", dir, DbConnection{}, config);
    auto tasks = std::make_shared<TaskPool>(2);
    auto app = std::make_shared<AppHandle>(std::make_shared<NullEmitter>(), tasks);
    app->states().manage(state);

    constexpr size_t k_bulk = 1000;
    constexpr size_t k_latency_samples = 200;
    Seen seen;
    seen.entries.resize(k_bulk + k_latency_samples);
    app->hooks().handle_telegram_update = [&](AppHandle&, const TelegramBotApi&, const TelegramUpdate& update) -> Result<void> {
        auto entered = Clock::now();
        TRY(update_config(*state, [&](HalvoConfig& c) -> Result<void> {
            c.telegram.pollOffset = std::max<uint64_t>(c.telegram.pollOffset, uint64_t(update.update_id + 1));
            return {};
        }));
        std::lock_guard lock(seen.mutex);
        seen.entries[size_t(update.update_id - 1)] = entered;
        ++seen.count;
        seen.changed.notify_all();
        return {};
    };
    auto wait_for = [&](size_t count) {
        std::unique_lock lock(seen.mutex);
        seen.changed.wait(lock, [&] { return seen.count >= count; });
    };

    testing::FakeBotApi fake;
    for (size_t id = 1; id <= k_bulk; ++id) fake.queue_update({{"update_id", id}});
    TelegramBotApi api(fake.base_url(), fake.token(), make_telegram_http_client(fake.base_url()));
    auto started = Clock::now();
    auto task = spawn_telegram_poll_task(app, api);
    wait_for(k_bulk);
    double bulk_ms = ms(Clock::now() - started);
    std::printf("queued updates: %zu in %.1f ms, %.0f updates/s (each confirmed through update_config)\n", k_bulk,
                bulk_ms, double(k_bulk) / (bulk_ms / 1000.0));

    std::vector<double> latencies;
    for (size_t i = 1; i <= k_latency_samples; ++i) {
        size_t id = k_bulk + i;
        // Let the loop go back to its held request before the next update arrives.
        fake.wait_until([](testing::FakeBotApi& f) { return f.polls_in_flight() == 1; });
        auto queued = Clock::now();
        fake.queue_update({{"update_id", id}});
        wait_for(id);
        std::lock_guard lock(seen.mutex);
        latencies.push_back(ms(seen.entries[id - 1] - queued));
    }
    std::printf("queued to handler entry: p50 %.2f ms, p95 %.2f ms, max %.2f ms over %zu updates (target p95 < 20 ms)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.95), *std::max_element(latencies.begin(), latencies.end()),
                latencies.size());

    task->abort();
    task->wait();
    app.reset();
    tasks.reset();
    fs::remove_all(dir);
    return 0;
}
