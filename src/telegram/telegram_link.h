// Linking a Telegram chat with a one-time code, and the configuration changes around the link:
// a new code (its hash and expiry stored), unlinking, and clearing the bot's conversation memory.
//
// Every change is one update_config cycle (copy, change, normalise, save under the
// configuration-update lock), so a concurrent writer's change is never lost.
//
// Threads: any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace halvo {

inline constexpr size_t k_link_code_length = 8;
inline constexpr std::chrono::seconds k_link_code_lifetime{600};

// 8 characters drawn uniformly from the 62 ASCII letters and digits with the cryptographically
// secure generator (no modulo bias), then upper-cased: "A"-"Z" and "0"-"9", each letter twice as
// likely as each digit.
std::string draw_link_code();

// Lower-case hexadecimal SHA-256 of the code trimmed of white space and upper-cased.
std::string hash_link_code(std::string_view code);

// Draws a code, stores its hash and its expiry (600 s from now, RFC 3339 UTC) with
// `telegram.enabled` on, restarts the bridge and answers the code. A failed save answers its error
// and the bridge is not restarted.
Result<std::string> generate_telegram_link_code(AppHandle& app, AppState& state);

// Forgets the linked user and chat, any pending code and the bot's memory; keeps `enabled`,
// `hasSavedToken`, `botProvider` and `pollOffset`. The bridge is not restarted.
Result<void> unlink_telegram_chat(AppState& state);

// Clears the bot's conversation memory (rolling summary, active session, exchange count, recent
// turns); the link stays.
Result<void> clear_telegram_memory(AppState& state);

}  // namespace halvo
