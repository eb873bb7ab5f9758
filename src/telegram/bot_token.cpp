/*
 * Finds the bot token and records where it came from. The environment is tried before the secret
 * store, so a usable variable means the store is not read at all.
 */
#include "telegram/bot_token.h"

#include <cstdlib>

#include "core/text_trim.h"
#include "secure_storage/secret_backend.h"
#include "secure_storage/secret_store.h"

namespace halvo {

std::string_view bot_token_source_text(BotTokenSource source) {
    switch (source) {
    case BotTokenSource::Env: return "env";
    case BotTokenSource::Age: return "age";
    case BotTokenSource::Keychain: return "keychain";
    }
    // Reached only by a value outside the enumerators.
    return "env";
}

Result<std::optional<BotToken>> resolve_telegram_bot_token() {
    for (const char* name : {"HALVO_TELEGRAM_BOT_TOKEN", "TELEGRAM_BOT_TOKEN"}) {
        const char* value = std::getenv(name);
        // An unusable first variable does not end the search: the second one is tried, then the
        // store.
        if (!value || !is_valid_utf8_text(value)) continue;
        std::string_view trimmed = trim_white_space(value);
        if (!trimmed.empty()) return std::optional<BotToken>(BotToken{std::string(trimmed), BotTokenSource::Env});
    }
    // The store's backend decides the label; the lookup itself is the same for both.
    BotTokenSource source = secret_backend() == SecretBackend::Age ? BotTokenSource::Age : BotTokenSource::Keychain;
    auto stored = TRY(get_secret(k_bot_token_scope, k_bot_token_name));
    if (!stored) return std::optional<BotToken>{};
    return std::optional<BotToken>(BotToken{std::move(*stored), source});
}

}  // namespace halvo
