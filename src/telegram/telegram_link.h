// Linking a Telegram chat with a one-time code, and the configuration changes around the link:
// a new code (its hash and expiry stored), the "/link" exchange in the chat, unlinking, and
// clearing the bot's conversation memory.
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
#include "telegram/bot_api.h"
#include "telegram/telegram_records.h"

namespace halvo {

inline constexpr size_t k_link_code_length = 8;
inline constexpr std::chrono::seconds k_link_code_lifetime{600};
// "/link" is open to anyone who can message the bot: this many wrong codes against one pending
// code end it, so the code cannot be guessed in the time it lives.
inline constexpr int k_link_code_max_wrong_tries = 5;

inline constexpr std::string_view k_link_reply_no_code =
    "No pending link code is active. Generate one from Halvo settings first.";
inline constexpr std::string_view k_link_reply_no_expiry = "This link code is no longer valid.";
inline constexpr std::string_view k_link_reply_expired = "That link code expired. Generate a new one from Halvo settings.";
inline constexpr std::string_view k_link_reply_invalid = "That link code is invalid.";
inline constexpr std::string_view k_link_reply_linked = "Halvo is now linked to this private chat.";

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

// Forgets the pending code (hash and expiry). Answers the configuration saved.
Result<HalvoConfig> clear_pending_link_code(AppState& state);

// Makes the user and chat the linked pair, forgets the pending code and clears the bot's memory.
// Answers the configuration saved.
Result<HalvoConfig> link_telegram_chat(AppState& state, int64_t user_id, int64_t chat_id);

// The "/link {code}" exchange for a private message whose trimmed text starts with "/link" in any
// case, whoever sent it. The code is the second word as typed (none: empty). Replies in the chat:
// no pending code, no expiry, expired (the code is cleared first), invalid, linked (a match from
// a message without sender changes nothing and says nothing). Hashes are compared in constant
// time; the 5th wrong code against the same pending code clears it, the reply staying "invalid".
// `now` is the clock the expiry is read against.
// Errors: a failed save (nothing sent); send_telegram_message's.
Result<void> handle_link_command(AppState& state, const TelegramBotApi& api, const TelegramMessage& message,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Clears the bot's conversation memory (rolling summary, active session, exchange count, recent
// turns); the link stays.
Result<void> clear_telegram_memory(AppState& state);

}  // namespace halvo
