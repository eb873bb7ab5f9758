/*
 * Gives the page its Telegram link commands and the transcription status, and gives the app handle
 * the callbacks that run the bridge. The command handlers fetch the app state and pass on just the
 * message of a failure. The hooks are a separate path, called through the handle, so
 * fill_telegram_hooks has to run before anything uses them.
 */
#include "commands/telegram_link_commands.h"

#include "commands/command_table.h"
#include "speech/speech_models.h"
#include "state/app_state.h"
#include "telegram/poll_loop.h"
#include "telegram/telegram_bridge.h"
#include "telegram/telegram_link.h"
#include "telegram_messages/message_handling.h"

namespace halvo {

namespace {

using ordered_json = nlohmann::ordered_json;

// Reads only; the keys count as absent when the store cannot be read.
ordered_json transcription_status(const AppState& state) {
    // Read once, so `mode` and `localAvailable` in one reply rest on the same setting.
    SpeechTranscriptionMode mode = speech_transcription_mode(state);
    ordered_json status;
    status["groqKeyPresent"] = speech_key_present(k_groq_speech_key_name);
    status["groqModel"] = "whisper-large-v3-turbo";
    // The engine is checked only in local mode. In another mode this is false whether or not a
    // local engine could run.
    status["localAvailable"] = mode == SpeechTranscriptionMode::LocalWhisper && check_speech_available(state);
    status["localModelId"] = selected_speech_model(state);
    status["mode"] = std::string(speech_transcription_mode_text(mode));
    status["openaiKeyPresent"] = speech_key_present(k_openai_speech_key_name);
    status["openaiModel"] = "gpt-4o-mini-transcribe";
    return status;
}

}  // namespace

void register_telegram_link_commands(CommandTable& table) {
    table.add("generate_telegram_link_code", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto code = generate_telegram_link_code(in.app(), *state);
        if (!code.ok()) return Error(code.error().message());
        return code.value();
    });
    table.add("unlink_telegram_chat", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        if (auto unlinked = unlink_telegram_chat(*state); !unlinked.ok()) return Error(unlinked.error().message());
        return nullptr;
    });
    table.add("clear_telegram_bot_memory", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        if (auto cleared = clear_telegram_memory(*state); !cleared.ok()) return Error(cleared.error().message());
        return nullptr;
    });
    table.add("get_transcription_status", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return transcription_status(*state);
    });
}

// The lambdas are stored inside the handle itself. Capturing `app` as a shared_ptr would make the
// handle own itself, and it would not be freed; the weak pointer avoids that cycle.
void fill_telegram_hooks(const std::shared_ptr<AppHandle>& app) {
    std::weak_ptr<AppHandle> weak = app;
    // Locking keeps the handle alive for the length of the call; once the app is gone the hook
    // does nothing.
    app->hooks().start_telegram_bridge = [weak] {
        if (auto handle = weak.lock()) start_telegram_bridge(*handle);
    };
    // Returns null when the handle is gone, so the caller has to allow for a missing task.
    app->hooks().spawn_telegram_poll_task = [weak](const TelegramBotApi& api) -> std::shared_ptr<TelegramPollTask> {
        auto handle = weak.lock();
        if (!handle) return nullptr;
        return spawn_telegram_poll_task(handle, api);
    };
    // Needs no capture, because the caller supplies the handle with each update.
    app->hooks().handle_telegram_update = [](AppHandle& handle, const TelegramBotApi& api,
                                             const TelegramUpdate& update) -> Result<void> {
        return handle_telegram_update(handle, api, update);
    };
}

}  // namespace halvo
