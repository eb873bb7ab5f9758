/*
 * Keeps the integration keys in the secret store and answers whether they are there. The bot token
 * also has a flag in the configuration, so changing it takes three steps in a fixed order: the
 * secret store, the configuration, then the bridge. Each step runs only if the one before
 * succeeded, and nothing is rolled back. The transcription keys touch the secret store alone, and
 * one helper registers their commands for both services.
 */
#include "commands/integration_key_commands.h"

#include "commands/command_table.h"
#include "secure_storage/secret_store.h"
#include "speech/speech_models.h"
#include "state/app_state.h"
#include "telegram/bot_token.h"
#include "telegram/telegram_bridge.h"

namespace halvo {

namespace {

using ordered_json = nlohmann::ordered_json;

// A token that cannot be looked up is an error, not an absent token. `source` is written only when
// there is a token, so without one the answer is {"hasToken":false}.
Result<ordered_json> bot_token_status() {
    auto token = resolve_telegram_bot_token();
    if (!token.ok()) return Error(token.error().message());
    ordered_json status;
    status["hasToken"] = token.value().has_value();
    if (token.value()) status["source"] = std::string(bot_token_source_text(token.value()->source));
    return status;
}

// The secret is stored first; a failed save afterwards leaves it stored, and the bridge as it was.
Result<ordered_json> set_bot_token(AppHandle& app, AppState& state, const std::string& token) {
    if (auto stored = set_secret(k_bot_token_scope, k_bot_token_name, token); !stored.ok())
        return Error(stored.error().message());
    // Both flags change in one update, so a saved record does not show the new token with the bot
    // still switched off. Storing a token therefore also enables a bot that was disabled before.
    auto saved = update_config(state, [](HalvoConfig& config) -> Result<void> {
        config.telegram.enabled = true;
        config.telegram.hasSavedToken = true;
        return {};
    });
    if (!saved.ok()) return Error(saved.error().message());
    start_telegram_bridge(app);
    return nullptr;
}

// The secret goes first: if the save then fails, the token is already gone while `hasSavedToken`
// keeps its old value, and the bridge is not restarted.
Result<ordered_json> clear_bot_token(AppHandle& app, AppState& state) {
    if (auto removed = delete_secret(k_bot_token_scope, k_bot_token_name); !removed.ok())
        return Error(removed.error().message());
    // Only the saved-token flag is cleared. `enabled` keeps its value, so the bot's on/off setting
    // survives the removal of its token.
    auto saved = update_config(state, [](HalvoConfig& config) -> Result<void> {
        config.telegram.hasSavedToken = false;
        return {};
    });
    if (!saved.ok()) return Error(saved.error().message());
    start_telegram_bridge(app);
    return nullptr;
}

// `service` is used only to build the names here: "groq" gives get_groq_transcription_key_status,
// set_groq_transcription_api_key and clear_groq_transcription_api_key. `secret_name` is a view
// that the handlers keep, so its text must live as long as the table; pass a constant, not a
// temporary string.
void add_transcription_key_commands(CommandTable& table, const char* service, std::string_view secret_name) {
    table.add(fmt::format("get_{}_transcription_key_status", service), CommandRun::Call,
              [secret_name](CommandInputs&) -> Result<ordered_json> {
                  auto stored = get_secret(k_speech_secret_scope, secret_name);
                  if (!stored.ok()) return Error(stored.error().message());
                  ordered_json status;
                  status["hasKey"] = stored.value().has_value();
                  return status;
              });
    table.add(fmt::format("set_{}_transcription_api_key", service), CommandRun::Call,
              [secret_name](CommandInputs& in) -> Result<ordered_json> {
                  // Read before the store is touched, so a call without a usable `key` leaves the
                  // stored one as it was.
                  auto key = TRY(in.string("key"));
                  if (auto stored = set_secret(k_speech_secret_scope, secret_name, key); !stored.ok())
                      return Error(stored.error().message());
                  return nullptr;
              });
    table.add(fmt::format("clear_{}_transcription_api_key", service), CommandRun::Call,
              [secret_name](CommandInputs&) -> Result<ordered_json> {
                  if (auto removed = delete_secret(k_speech_secret_scope, secret_name); !removed.ok())
                      return Error(removed.error().message());
                  return nullptr;
              });
}

}  // namespace

void register_integration_key_commands(CommandTable& table) {
    table.add("get_telegram_bot_token_status", CommandRun::Call,
              [](CommandInputs&) -> Result<ordered_json> { return bot_token_status(); });
    table.add("set_telegram_bot_token", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto token = TRY(in.string("token"));
        auto state = TRY(in.state<AppState>("state"));
        return set_bot_token(in.app(), *state, token);
    });
    table.add("clear_telegram_bot_token", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return clear_bot_token(in.app(), *state);
    });
    add_transcription_key_commands(table, "openai", k_openai_speech_key_name);
    add_transcription_key_commands(table, "groq", k_groq_speech_key_name);
}

}  // namespace halvo
