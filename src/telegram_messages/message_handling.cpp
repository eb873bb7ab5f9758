/*
 * Takes one Telegram update from confirmation to reply. The poll offset is saved first, then
 * messages are filtered: private chats only, link commands from anyone, the rest only from the
 * linked pair. What passes is a fixed command or a prompt, built from text or caption, transcribed
 * audio and imported files. A prompt may be refused or answered from memory; otherwise it starts
 * an AI run, whose database row is polled until it ends. Exchanges are recorded in the
 * configuration before the reply is sent, and downloaded files are deleted on every way out.
 */
#include "telegram_messages/message_handling.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "attachment_import/attachment_import.h"
#include "attachments/attachment_ref.h"
#include "config/resolve_in_dir.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "dev_log/dev_log.h"
#include "run_start/run_start.h"
#include "runs/run_close_watch.h"
#include "speech/file_transcription.h"
#include "telegram/conversation_memory.h"
#include "telegram/privacy_guard.h"
#include "telegram/telegram_link.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_bridge_stopped = "Telegram bridge stopped";

// Files fetched from Telegram for one message; none outlives the handling, whatever way it ends.
class Downloads {
public:
    Downloads() = default;
    // A copy's destructor would delete files the original still needs.
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;
    ~Downloads() {
        for (const auto& path : m_paths) remove(path);
    }
    void add(fs::path path) { m_paths.push_back(std::move(path)); }
    static void remove(const fs::path& path) {
        // The error_code form does not throw on a failed delete, which matters in a destructor. A
        // file already gone is no error, so a path removed early may be removed again at the end.
        std::error_code ignored;
        fs::remove(path, ignored);
    }

private:
    std::vector<fs::path> m_paths;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Tests a prefix, so "/LINK abcd" and "/link@name abcd" both count; link_code_word then takes the
// second word as the code.
bool is_link_command(const std::optional<std::string>& text) {
    if (!text) return false;
    std::string lowered(trim_white_space(*text));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    return lowered.starts_with("/link");
}

// Both ids must match: the linked user in another chat, or another user in the linked chat, is
// refused. A message without sender, or a configuration without link, does not match either.
bool is_linked_pair(const TelegramIntegrationConfig& telegram, const TelegramMessage& message) {
    // Ids are stored unsigned; a negative id (a group) never equals one.
    const auto same = [](int64_t id, const std::optional<uint64_t>& linked) {
        return linked && id >= 0 && uint64_t(id) == *linked;
    };
    return message.from && same(message.from->id, telegram.linkedUserId) && same(message.chat.id, telegram.linkedChatId);
}

Result<void> confirm_update(AppState& state, int64_t update_id) {
    TRY(update_config(state, [&](HalvoConfig& config) -> Result<void> {
        // An id below zero cannot come from Telegram; it confirms nothing.
        const uint64_t next = update_id < 0 ? 0 : uint64_t(update_id) + 1;
        // The maximum keeps the offset from going back: with 50 stored, update 41 offers 42 and
        // leaves 50, while update 57 moves it to 58.
        config.telegram.pollOffset = std::max(config.telegram.pollOffset, next);
        return {};
    }));
    return {};
}

std::string status_reply(const HalvoConfig& config) {
    const TelegramIntegrationConfig& telegram = config.telegram;
    return fmt::format("Linked to this private chat.\nProvider: {}\nRecent memory: {} turns\nSummary size: {} chars",
                       choose_telegram_provider(config).value_or(std::string(k_telegram_no_provider_status)),
                       telegram.recentTurns.size(), utf8_char_count(telegram.rollingSummary.value_or("")));
}

// The transcription on a thread of its own, so that an exception there cannot end the handling.
Result<std::string> transcribe_on_worker(const AppState& state, const fs::path& path) {
    std::optional<Result<std::string>> result;
    std::string panic;
    // Capturing by reference holds because the join below comes before the return. An exception
    // leaving the thread function would call std::terminate, hence the catch-all.
    std::thread worker([&] {
        try {
            result.emplace(transcribe_file_worker(nullptr, state, path));
        } catch (const std::exception& e) {
            panic = e.what();
        } catch (...) {
            panic = "unknown error";
        }
    });
    worker.join();
    // Empty only when the worker threw; an ordinary transcription failure is a stored Result and
    // passes through.
    if (!result) return Error("transcription thread panicked: " + panic);
    return std::move(*result);
}

// Typing, download and transcription of a voice or audio message. Errors: the failing step's text.
Result<std::string> transcribe_message_audio(const AppState& state, const TelegramBotApi& api,
                                             const TelegramMessage& message, Downloads& downloads) {
    TRY(send_telegram_typing(api, message.chat.id, "typing"));
    // The caller makes sure there is a voice or an audio; with both, the voice is used.
    const bool voice = message.voice.has_value();
    const std::string& file_id = voice ? message.voice->file_id : message.audio->file_id;
    const std::string fallback =
        voice ? "telegram-voice.ogg" : message.audio->file_name.value_or("telegram-audio.mp3");
    const fs::path path = TRY(download_telegram_file(api, file_id, fallback));
    downloads.add(path);
    auto transcript = transcribe_on_worker(state, path);
    // Deleted now, whatever the transcription gave, so the file does not stay on disk while the AI
    // run is awaited.
    Downloads::remove(path);
    return transcript;
}

// The list must not be empty. A missing file_size counts as 0, and >= lets a later equal one win:
// of 900, unknown, 4000 and 4000 the fourth is chosen, and with no size known the last.
const TelegramPhotoSize& largest_photo(const std::vector<TelegramPhotoSize>& sizes) {
    const TelegramPhotoSize* best = &sizes.front();
    for (const auto& size : sizes)
        if (size.file_size.value_or(0) >= best->file_size.value_or(0)) best = &size;
    return *best;
}

// Caps at INT64_MAX; a plain cast of a larger value would come out negative.
std::optional<int64_t> as_signed(const std::optional<uint64_t>& value) {
    if (!value) return std::nullopt;
    return int64_t(std::min<uint64_t>(*value, uint64_t(INT64_MAX)));
}

AttachmentRef attachment_ref_of(const ImportedAttachment& imported, const fs::path& vault) {
    AttachmentRef ref;
    ref.id = imported.id;
    ref.absolutePath = (vault / imported.relativePath).string();
    ref.relativePath = imported.relativePath;
    ref.mimeType = imported.mimeType;
    ref.originalName = imported.originalName;
    ref.extractedText = imported.extractedText;
    ref.optimizedAbsolutePath = imported.optimizedAbsolutePath;
    ref.optimizedRelativePath = imported.optimizedRelativePath;
    ref.optimizedMimeType = imported.optimizedMimeType;
    ref.optimizedBytes = as_signed(imported.optimizedBytes);
    ref.optimizedWidth = as_signed(imported.optimizedWidth);
    ref.optimizedHeight = as_signed(imported.optimizedHeight);
    ref.optimizedHash = imported.optimizedHash;
    ref.imageOptimizationStatus = imported.imageOptimizationStatus;
    return ref;
}

// Documents first, then the largest photo size, downloaded and imported in that order.
Result<std::vector<AttachmentRef>> import_message_files(AppState& state, const TelegramBotApi& api,
                                                        const TelegramMessage& message, Downloads& downloads) {
    // Both downloads finish before the first import, so a failed download leaves nothing imported.
    std::vector<fs::path> fetched;
    if (message.document) {
        fs::path path = TRY(download_telegram_file(api, message.document->file_id,
                                                   message.document->file_name.value_or("telegram-document")));
        downloads.add(path);
        fetched.push_back(std::move(path));
    }
    if (message.photo && !message.photo->empty()) {
        fs::path path = TRY(download_telegram_file(api, largest_photo(*message.photo).file_id, "telegram-photo.jpg"));
        downloads.add(path);
        fetched.push_back(std::move(path));
    }
    std::vector<AttachmentRef> refs;
    if (fetched.empty()) return refs;
    const HalvoConfig snapshot = TRY(state.copy_config());
    const fs::path vault = resolve_in_dir(snapshot.notesDir, state.app_data_dir);
    for (const auto& path : fetched) {
        auto imported = import_attachment_file(state, path.string());
        if (!imported.ok()) return Error(imported.error().message());
        refs.push_back(attachment_ref_of(imported.value(), vault));
        Downloads::remove(path);
    }
    return refs;
}

// Marks where a path inside running text stops. The slash is not among these characters, so
// subfolders are taken in with the path.
bool is_path_end(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || std::string_view("\"'`:,;()<>[]{}").find(c) != std::string_view::npos;
}

// Every path below `folder` in the text becomes its last component.
std::string cut_paths_below(std::string text, const fs::path& folder) {
    // Trailing slashes are cut and a single one is put back below, so "/data/app" matches
    // "/data/app/x" but not "/data/app2/x".
    std::string prefix = folder.lexically_normal().string();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // With the root as folder every absolute path would match, so the text is left alone.
    if (prefix.empty() || prefix == "/") return text;
    prefix += '/';
    size_t pos = 0;
    while ((pos = text.find(prefix, pos)) != std::string::npos) {
        size_t end = pos + prefix.size();
        while (end < text.size() && !is_path_end(text[end])) ++end;
        // For folder "/data/app" and text "open /data/app/tmp/a.ogg: failed", the path stops at
        // the colon, rest is "tmp/a.ogg" and name is "a.ogg", which gives "open a.ogg: failed".
        std::string_view rest(text.data() + pos + prefix.size(), end - pos - prefix.size());
        // A copy, because rest views the text that replace is about to change.
        std::string name(rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1));
        text.replace(pos, end - pos, name);
        pos += name.size();
    }
    return text;
}

std::vector<HistoryTurn> history_of(const std::vector<TelegramConversationTurn>& turns) {
    std::vector<HistoryTurn> history;
    for (auto& turn : redact_turns(turns)) history.push_back({std::move(turn.role), std::move(turn.content)});
    return history;
}

}  // namespace

// An exact, case-sensitive list; a kind that is not on it cannot be chosen for the bot even when
// enabled.
bool is_telegram_safe_provider(std::string_view kind) {
    return kind == "openai-api" || kind == "halvo-cloud" || kind == "anthropic-api" || kind == "openrouter-api";
}

std::optional<std::string> choose_telegram_provider(const HalvoConfig& config) {
    const auto& preferred = config.telegram.botProvider;
    // The preference counts only if its kind is allowed and an enabled provider has it. Otherwise
    // the first enabled, allowed provider in configuration order is taken: with "openrouter-api"
    // preferred but disabled and only "halvo-cloud" enabled, the answer is "halvo-cloud".
    if (preferred && is_telegram_safe_provider(*preferred)) {
        for (const auto& provider : config.providers)
            if (provider.enabled && provider.kind == *preferred) return provider.kind;
    }
    for (const auto& provider : config.providers)
        if (provider.enabled && is_telegram_safe_provider(provider.kind)) return provider.kind;
    return std::nullopt;
}

std::string telegram_transcription_reply(std::string_view error, const TelegramBotApi& api, const fs::path& data_dir,
                                         const fs::path& temp_dir) {
    // Known failures are recognised by their wording and get a fixed reply without any of the
    // error text. If that wording changes where the error is made, it must change here too, or the
    // error takes the general path below.
    auto has = [&](std::string_view part) { return error.find(part) != std::string_view::npos; };
    if (has("No OpenAI transcription API key is stored")) return std::string(k_telegram_openai_key_missing_reply);
    if (has("No Groq transcription API key is stored")) return std::string(k_telegram_groq_key_missing_reply);
    if (has("Local transcription currently supports files decodable by the bundled media stack"))
        return std::string(k_telegram_local_format_reply);
    // Only the model loader's own texts: a cloud service's error may well name its model.
    if (error.starts_with("model not found at ") || error.starts_with("failed to load whisper model: ") ||
        error == "invalid model path")
        return std::string(k_telegram_local_model_reply);
    std::string text = cut_paths_below(cut_paths_below(std::string(error), data_dir), temp_dir);
    text = redact_sensitive_text(api.redact(redact(text)));
    return std::string(k_telegram_transcription_failed_prefix) + text;
}

Result<AiRunRecord> wait_for_telegram_run(AppState& state, const TelegramBotApi& api, const std::string& run_id,
                                          const TelegramRunWatch& watch) {
    // Made before the first read of the row, so the watch already exists if the run closes between
    // that read and the wait.
    RunCloseWatch closed(run_id);
    for (int check = 1; check <= watch.max_checks; ++check) {
        // The first check is immediate, so max_checks of 3 means at most two waits. The outcome of
        // the wait is not used: the row read afterwards decides.
        if (check > 1) closed.wait_for(watch.interval);
        if (api.stopped()) return Error(std::string(k_bridge_stopped));
        auto row = state.with_db([&](sqlite3& db) { return load_ai_run(db, run_id); });
        if (!row.ok()) return Error(row.error().message());
        // A row that is not there counts as unfinished, not as a failure.
        if (!row.value() || row.value()->status == k_run_running) {
            if (watch.after_unfinished_check) watch.after_unfinished_check(check);
            continue;
        }
        AiRunRecord run = std::move(*row.value());
        // Any status other than running or completed is an end without an answer; the run's own
        // error is preferred to the general text.
        if (run.status == k_run_completed) return run;
        return Error(run.error.value_or(fmt::format("AI run ended with status {}", run.status)));
    }
    return Error(std::string(k_telegram_run_timeout_error));
}

Result<void> handle_telegram_update(AppHandle& app, const TelegramBotApi& api, const TelegramUpdate& update,
                                    const TelegramRunWatch& watch) {
    auto state = app.states().get<AppState>();
    if (!state) return Error("state not managed: AppState");
    // Saved before the update is looked at, so the stored offset moves past it even when it is
    // ignored or its handling fails.
    TRY(confirm_update(*state, update.update_id));
    if (!update.message) return {};
    const TelegramMessage& message = *update.message;
    if (message.chat.type != "private") return {};
    // Must come before the linked-pair test, since a sender who wants to link is not linked yet.
    if (is_link_command(message.text)) return handle_link_command(*state, api, message);

    const int64_t chat_id = message.chat.id;
    auto reply = [&](std::string_view text) { return send_telegram_message(api, chat_id, text); };
    {
        const HalvoConfig snapshot = TRY(state->copy_config());
        // Messages from outside the linked pair end here without a reply.
        if (!is_linked_pair(snapshot.telegram, message)) return {};
    }
    if (message.text) {
        // A command must be the whole text, in lower case: "/help me" goes on as an ordinary
        // prompt. Captions are not tested for commands.
        const std::string_view command = trim_white_space(*message.text);
        if (command == "/help") return reply(k_telegram_help_reply);
        if (command == "/status") return reply(status_reply(TRY(state->copy_config())));
        if (command == "/forget") {
            TRY(clear_telegram_memory(*state));
            return reply(k_telegram_forget_reply);
        }
    }

    // The caption is used only when there is no text field at all.
    std::string text(trim_white_space(message.text ? *message.text : message.caption.value_or("")));
    // Declared before the first download, so its destructor covers every return below.
    Downloads downloads;
    if (message.voice || message.audio) {
        auto transcript = transcribe_message_audio(*state, api, message, downloads);
        // A failed transcription is explained in the chat, whereas a failed import goes back to
        // the caller as an error.
        if (!transcript.ok())
            return reply(telegram_transcription_reply(transcript.error().message(), api, state->app_data_dir,
                                                      fs::temp_directory_path()));
        text = text.empty() ? transcript.value() : text + "\n\n[Transcribed audio]\n" + transcript.value();
    }
    const std::vector<AttachmentRef> attachments = TRY(import_message_files(*state, api, message, downloads));
    // An empty transcript without caption or files ends here too.
    if (text.empty() && attachments.empty()) return {};

    TRY(send_telegram_typing(api, chat_id, "typing"));
    // Taken afresh after the downloads and the transcription, so turns, session and providers
    // include changes saved meanwhile.
    const HalvoConfig snapshot = TRY(state->copy_config());
    const TelegramIntegrationConfig& telegram = snapshot.telegram;
    // Comes before the recording and the run, so a refused request leaves no turn in memory and
    // starts nothing.
    if (is_sensitive_request(text, telegram.recentTurns)) return reply(k_telegram_privacy_refusal);
    const std::string summary = redact_sensitive_text(telegram.rollingSummary.value_or(""));
    // Tried before a provider is chosen, so these answers work without one. No run was started,
    // hence no session id to record.
    if (auto answer = answer_save_question(text, telegram.recentTurns, summary)) {
        TRY(record_telegram_exchange(*state, text, *answer, std::nullopt));
        return reply(*answer);
    }
    auto provider = choose_telegram_provider(snapshot);
    if (!provider) return Error(std::string(k_telegram_no_provider_error));
    const std::string context = TRY(build_telegram_pkb_context(*state, text, attachments));

    RunStartRequest request;
    request.prompt = telegram_bot_rules(text, summary, context, attachments.size());
    request.user_prompt_override = text;
    request.requested_session_id = telegram.activeHalvoSessionId;
    request.provider_kind = *provider;
    if (!attachments.empty()) request.attachments = attachments;
    request.history = history_of(telegram.recentTurns);
    auto started = start_ai_run(*state, std::move(request));
    if (!started.ok()) return Error(started.error().message());

    const AiRunRecord run = TRY(wait_for_telegram_run(*state, api, started->run_id, watch));
    if (!run.assistant_response || trim_white_space(*run.assistant_response).empty())
        return Error(std::string(k_telegram_empty_reply_error));
    // Recorded before sending: if the save fails nothing is sent, and if the sending fails the
    // exchange is still remembered.
    TRY(record_telegram_exchange(*state, text, *run.assistant_response, started->halvo_session_id));
    return reply(*run.assistant_response);
}

}  // namespace halvo
