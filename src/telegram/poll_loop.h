// The bot's long-poll loop: reads updates from the Bot API and hands each, one at a time and in
// order, to the message handler; backs off 1, 2, 4, ... 30 s after failed polls.
//
// At most one loop polls per process: a loop started while an aborted one still winds down waits
// for it, so two loops never handle updates side by side.
//
// Threads: run_telegram_poll_loop blocks its caller; spawn_telegram_poll_task runs it on a thread
// of its own and may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/result.h"
#include "state/app_handle.h"
#include "telegram/bot_api.h"
#include "telegram/telegram_bridge.h"

namespace halvo {

inline constexpr std::chrono::seconds k_telegram_max_backoff{30};

// Handles one update (the message handler). Its error is reported by the loop, which goes on.
using TelegramUpdateHandler =
    std::function<Result<void>(AppHandle& app, const TelegramBotApi& api, const TelegramUpdate& update)>;

// Waits between failed polls; answers false when the loop must end instead.
using TelegramBackoffSleeper = std::function<bool(std::chrono::seconds wait)>;

// The loop. Each cycle takes a fresh configuration snapshot for `pollOffset` (the handler confirms
// updates by raising it), asks for updates and hands them to `handler` in order. Failures are
// single lines on standard error, the token redacted: "telegram polling failed: {error}" (then a
// wait of `backoff` seconds, doubled up to 30, back to 1 after a good cycle) and "telegram update
// failed: {error}" (the batch goes on). Returns once `api` is stopped (no request is sent after
// that) or the application handle is gone; never otherwise.
void run_telegram_poll_loop(const std::weak_ptr<AppHandle>& app, const TelegramBotApi& api,
                            const TelegramUpdateHandler& handler, const TelegramBackoffSleeper& sleep);

// Starts the loop with the application's `handle_telegram_update` hook on a thread of its own and
// hands back its task; null (the bridge stays stopped) while that hook is empty, so no update is
// fetched that nothing would handle. The thread holds the handle weakly.
std::shared_ptr<TelegramPollTask> spawn_telegram_poll_task(const std::shared_ptr<AppHandle>& app,
                                                           const TelegramBotApi& api);

// Blocks until no loop of this process is inside its polling or handling; aborted loops that have
// not got that far only end without handling anything.
void wait_for_telegram_poll_loops();

}  // namespace halvo
