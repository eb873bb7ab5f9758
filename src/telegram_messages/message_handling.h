// What the bot does with one update of its long poll: confirms it, serves "/link" to anyone in a
// private chat and everything else only to the linked user in the linked chat, answers "/help",
// "/status" and "/forget", transcribes voice and audio, imports documents and photos as
// attachments, keeps secrets out of the chat, answers "where did you save that?" from memory, and
// otherwise starts an AI run whose reply it remembers and sends back in pieces.
//
// At most one answer per update. Errors are the handling's end without (further) answer; the poll
// loop reports them. Files downloaded from Telegram are removed before the handling ends.
//
// Threads: the poll loop's, one update at a time. Blocks for as long as the transcription or the
// AI run takes (the run is watched for at most 360 checks). The configuration lock is taken only to
// copy or save, the database lock only for each check of the run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/halvo_config.h"
#include "core/result.h"
#include "runs/ai_run_records.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "telegram/bot_api.h"
#include "telegram/telegram_records.h"

namespace halvo {

inline constexpr std::string_view k_telegram_help_reply =
    "Send a normal private message to talk to Halvo. Use /status to check the linked provider.";
inline constexpr std::string_view k_telegram_forget_reply = "Cleared the bot\u2019s local conversation memory.";
inline constexpr std::string_view k_telegram_no_provider_status = "not configured";
inline constexpr std::string_view k_telegram_openai_key_missing_reply =
    "I couldn't transcribe that voice message because OpenAI transcription is selected but no dedicated OpenAI API key "
    "is saved in Settings > Integrations.";
inline constexpr std::string_view k_telegram_groq_key_missing_reply =
    "I couldn't transcribe that voice message because Groq transcription is selected but no dedicated Groq API key is "
    "saved in Settings > Integrations.";
inline constexpr std::string_view k_telegram_local_format_reply =
    "I couldn't transcribe that voice message locally because Telegram voice notes use a format the bundled local "
    "decoder can't read yet. Switch transcription mode to OpenAI or Groq in Settings > Integrations to handle Telegram "
    "voice notes.";
inline constexpr std::string_view k_telegram_local_model_reply =
    "I couldn't transcribe that voice message because the local Whisper model is not ready. Download a speech model in "
    "Settings > Integrations and try again.";
inline constexpr std::string_view k_telegram_transcription_failed_prefix = "I couldn't transcribe that voice message: ";
inline constexpr std::string_view k_telegram_no_provider_error =
    "No Telegram-safe provider is configured. Choose Anthropic API or OpenAI-compatible API in settings.";
inline constexpr std::string_view k_telegram_empty_reply_error = "Halvo did not return a reply.";
inline constexpr std::string_view k_telegram_run_timeout_error =
    "Timed out waiting for Halvo to finish the Telegram request.";

// How the bot watches its AI run: at most `max_checks` reads of the run's row, the first at once,
// each further one `interval` after the previous or as soon as the run is announced closed.
struct TelegramRunWatch {
    int max_checks = 360;
    std::chrono::milliseconds interval{500};
    // Called with the number (1-based) of each read that found the run unfinished, before the
    // wait that follows it; a seam for tests.
    std::function<void(int check)> after_unfinished_check;
};

// The whole handling of one update (the application's handle_telegram_update hook).
// Errors: saving `pollOffset`; the link exchange's; "/forget"'s save; a document or photo download
// or import; the context search; the run start; the run's own error or "AI run ended with status
// {status}"; "database not initialized"; k_telegram_run_timeout_error; k_telegram_empty_reply_error;
// k_telegram_no_provider_error; saving the memory; any reply that cannot be sent; "Telegram
// bridge stopped" when the loop was told to stop while the run was watched.
Result<void> handle_telegram_update(AppHandle& app, const TelegramBotApi& api, const TelegramUpdate& update,
                                    const TelegramRunWatch& watch = {});

// Exactly "openai-api", "halvo-cloud", "anthropic-api" and "openrouter-api".
bool is_telegram_safe_provider(std::string_view kind);

// `telegram.botProvider` when it is allowed and an enabled provider has that kind; else the first
// enabled provider of an allowed kind; else none.
std::optional<std::string> choose_telegram_provider(const HalvoConfig& config);

// The chat's answer to a failed typing request, download or transcription of a voice or audio
// message. Missing keys and the local decoder's and model loader's own texts get their fixed
// replies; any other error is sent as k_telegram_transcription_failed_prefix + the error with paths
// under `data_dir` or `temp_dir` cut to their file name, then bearer and credential values, the
// bot token, e-mail addresses, phone numbers and texts naming a secret redacted.
std::string telegram_transcription_reply(std::string_view error, const TelegramBotApi& api,
                                         const std::filesystem::path& data_dir, const std::filesystem::path& temp_dir);

// Watches the run until it leaves "running". Answers the completed row.
// Errors: "database not initialized"; the read's; the row's `error` or "AI run ended with status
// {status}"; k_telegram_run_timeout_error; "Telegram bridge stopped".
Result<AiRunRecord> wait_for_telegram_run(AppState& state, const TelegramBotApi& api, const std::string& run_id,
                                          const TelegramRunWatch& watch);

}  // namespace halvo
