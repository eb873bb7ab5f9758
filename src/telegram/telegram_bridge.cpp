#include "telegram/telegram_bridge.h"

#include <cstdio>

#include "http/http_client.h"
#include "state/app_state.h"
#include "state/managed_state.h"
#include "telegram/bot_token.h"

namespace halvo {

namespace {

// Takes the running task out of the state and aborts it. The abort runs outside the lock, so a
// task that needs the state while it winds down cannot deadlock against us.
void stop_running_task(TelegramBridgeState* bridge) {
    if (!bridge) return;
    auto taken = bridge->task.with_even_if_poisoned(
        [](std::shared_ptr<TelegramPollTask>& slot, bool) { return std::exchange(slot, nullptr); });
    if (taken) taken->abort();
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
    stop_running_task(bridge.get());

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

    HttpClientOptions options;
    options.user_agent = std::string(k_telegram_user_agent);
    auto client = std::make_shared<HttpClient>(options);
    const auto& spawn = app.hooks().spawn_telegram_poll_task;
    if (!spawn) return;
    auto task = spawn(token.value()->token, std::move(client));
    if (task) store_task(bridge.get(), std::move(task));
}

}  // namespace halvo
