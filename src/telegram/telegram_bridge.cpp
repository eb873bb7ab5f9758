#include "telegram/telegram_bridge.h"

#include <cstdio>

#include "http/http_client.h"
#include "state/app_state.h"
#include "state/managed_state.h"
#include "telegram/bot_api.h"
#include "telegram/bot_token.h"
#include "telegram/poll_loop.h"

namespace halvo {

namespace {

// Takes the running task out of the state. The caller aborts it outside the lock, so a task that
// needs the state while it winds down cannot deadlock against us.
std::shared_ptr<TelegramPollTask> take_running_task(TelegramBridgeState* bridge) {
    if (!bridge) return nullptr;
    return bridge->task.with_even_if_poisoned(
        [](std::shared_ptr<TelegramPollTask>& slot, bool) { return std::exchange(slot, nullptr); });
}

// Stores the new task; one stored meanwhile by an overlapping start is aborted.
void store_task(TelegramBridgeState* bridge, std::shared_ptr<TelegramPollTask> task) {
    if (!bridge) {
        task->abort();
        return;
    }
    auto replaced = bridge->task.with_even_if_poisoned(
        [&](std::shared_ptr<TelegramPollTask>& slot, bool) { return std::exchange(slot, std::move(task)); });
    if (replaced) replaced->abort();
}

void report_setup_failure(const std::string& why) {
    std::fprintf(stderr, "telegram bridge setup failed: %s\n", why.c_str());
    std::fflush(stderr);
}

void forget_saved_token(AppState& state) {
    (void)update_config(state, [](HalvoConfig& config) -> Result<void> {
        config.telegram.hasSavedToken = false;
        return {};
    });
}

}  // namespace

Result<HalvoConfig> load_config_snapshot(AppHandle& app) {
    auto state = app.states().get<AppState>();
    if (!state) return Error("state not managed: AppState");
    return state->copy_config();
}

void start_telegram_bridge(AppHandle& app) {
    auto bridge = app.states().get<TelegramBridgeState>();
    if (auto running = take_running_task(bridge.get())) running->abort();

    auto state = app.states().get<AppState>();
    if (!state) return;
    auto snapshot = state->copy_config();
    if (!snapshot.ok() || !snapshot->telegram.enabled) return;

    auto token = resolve_telegram_bot_token();
    if (!token.ok()) return report_setup_failure(token.error().message());
    if (!token.value()) {
        if (snapshot->telegram.hasSavedToken) forget_saved_token(*state);
        return;
    }

    auto base_url = telegram_api_base_url();
    if (!base_url.ok()) return report_setup_failure(base_url.error().message());
    TelegramBotApi api(base_url.value(), token.value()->token, make_telegram_http_client(base_url.value()));
    const auto& spawn = app.hooks().spawn_telegram_poll_task;
    if (!spawn) return;
    auto task = spawn(api);
    if (task) store_task(bridge.get(), std::move(task));
}

void stop_telegram_bridge(AppHandle& app) {
    if (auto running = take_running_task(app.states().get<TelegramBridgeState>().get())) {
        running->abort();
        running->wait();
    }
    // Loops aborted by earlier restarts may still be winding down.
    wait_for_telegram_poll_loops();
}

}  // namespace halvo
