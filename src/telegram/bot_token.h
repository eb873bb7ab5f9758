// Where the Telegram bot token comes from: "HALVO_TELEGRAM_BOT_TOKEN", then "TELEGRAM_BOT_TOKEN"
// (the first that is valid UTF-8 and non-blank, trimmed), else the secret store's
// ("telegram", "bot_token"), exactly as stored.
//
// Threads: any thread; may block on the secret store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvo {

enum class BotTokenSource { Env, Age, Keychain };

// "env", "age" or "keychain".
std::string_view bot_token_source_text(BotTokenSource source);

struct BotToken {
    std::string token;
    BotTokenSource source = BotTokenSource::Env;
};

inline constexpr std::string_view k_bot_token_scope = "telegram";
inline constexpr std::string_view k_bot_token_name = "bot_token";

// The token with its source, none when there is none anywhere, or the secret store's error text
// unchanged. Changes nothing.
Result<std::optional<BotToken>> resolve_telegram_bot_token();

}  // namespace halvo
