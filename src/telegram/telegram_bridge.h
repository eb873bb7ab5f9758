// The Telegram bridge's lifecycle: at most one long-poll task per process, (re)started from the
// configuration in force by start-up, set_config, the bot-token commands and a new link code.
//
// The poll loop itself is reached through the application's hook `spawn_telegram_poll_task`;
// while that hook is empty, or hands back no task, the bridge does every other step and stays
// stopped.
//
// Threads: any thread. Overlapping starts are serialised on TelegramBridgeState's lock; at most
// one task survives them.
#pragma once

#include <memory>
#include <string_view>

#include "config/halvo_config.h"
#include "core/result.h"
#include "state/app_handle.h"

namespace halvo {

// A running long-poll task, as its spawner hands it back. After abort() returns the task sends
// no further request; wait() blocks until its thread has ended (the update it was handling
// abandoned).
struct TelegramPollTask {
    virtual ~TelegramPollTask() = default;
    virtual void abort() = 0;
    virtual void wait() = 0;
};

inline constexpr std::string_view k_telegram_user_agent = "Halvo Telegram Bridge/0.1";

// A copy of the configuration in force (AppState's configuration lock held only while copying).
// Errors: the state error when AppState is not registered, the poisoned-lock text.
Result<HalvoConfig> load_config_snapshot(AppHandle& app);

// Stops the running task, then starts a new one when `telegram.enabled` is on and a bot token is
// found. Nothing fails towards the caller:
// - a token error: "telegram bridge setup failed: {error}" on standard error, bridge stopped;
// - no token while `telegram.hasSavedToken` is on: that flag is cleared and saved (a save failure
//   is dropped), bridge stopped;
// - a token: the Bot API client (the address of telegram_api_base_url, the HTTP client of
//   make_telegram_http_client) goes to the spawn hook; an address that cannot be used is reported
//   as "telegram bridge setup failed: {error}" and leaves the bridge stopped.
void start_telegram_bridge(AppHandle& app);

// Aborts the running task, if any, and waits until it, and any loop aborted by an earlier start,
// has stopped polling and handling. For the end of a run, so that no loop outlives what it uses.
void stop_telegram_bridge(AppHandle& app);

}  // namespace halvo
