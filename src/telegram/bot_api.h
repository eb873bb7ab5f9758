// The Telegram Bot API client of the bridge: the four requests it makes (getUpdates,
// sendMessage, sendChatAction, getFile with its download), how a long reply is cut into messages,
// and where a downloaded file goes.
//
// The bot token is a secret that the Bot API wants inside every address. No text this client
// passes on (errors included) holds it: the token, and any "bot<digits>:<secret>" path segment,
// become "bot<redacted>".
//
// Thread safety: a TelegramBotApi is an immutable value; any thread may use it, and copies share
// the HTTP client and the stop signal. Every request blocks the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "telegram/telegram_records.h"

namespace halvo {

class HttpClient;
struct HttpResponse;

inline constexpr std::string_view k_telegram_default_api_base_url = "https://api.telegram.org";
inline constexpr std::string_view k_telegram_api_base_url_variable = "HALVO_TELEGRAM_API_BASE_URL";
// getUpdates asks Telegram to hold the request this long when nothing is waiting.
inline constexpr int k_telegram_poll_timeout_seconds = 25;
inline constexpr std::chrono::seconds k_telegram_poll_request_timeout{40};
inline constexpr std::chrono::seconds k_telegram_request_timeout{30};
inline constexpr std::chrono::seconds k_telegram_connect_timeout{10};
// The Bot API serves no file larger than this.
inline constexpr size_t k_telegram_max_download_bytes = size_t(20) << 20;
inline constexpr size_t k_telegram_message_max_chars = 3500;
// The text of a reply body that is not a readable envelope.
inline constexpr std::string_view k_telegram_undecodable_body = "error decoding response body";

// Tells a poll loop, and every request made for it, to stop. Once stopped it stays stopped.
class TelegramStopSignal {
public:
    void stop();
    bool stopped() const { return m_stopped.load(); }
    // Waits the given time; answers false at once, or as soon as the signal is stopped.
    bool sleep_for(std::chrono::milliseconds duration);
    const std::atomic<bool>* flag() const { return &m_stopped; }

private:
    std::atomic<bool> m_stopped{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

class TelegramBotApi {
public:
    // `base_url`: scheme and host of the Bot API (trailing "/" ignored); `token`: the bot token;
    // `client`: the bridge's HTTP client; `stop`: the running loop's signal, or null for none.
    TelegramBotApi(std::string base_url, std::string token, std::shared_ptr<const HttpClient> client,
                   std::shared_ptr<TelegramStopSignal> stop = nullptr);

    const std::string& base_url() const { return m_base_url; }
    const std::string& token() const { return m_token; }
    const HttpClient& client() const { return *m_client; }
    std::shared_ptr<const HttpClient> shared_client() const { return m_client; }

    // A copy whose requests end, and are never sent, once `stop` is stopped.
    TelegramBotApi with_stop_signal(std::shared_ptr<TelegramStopSignal> stop) const;
    // True once the loop this copy belongs to was told to stop; handlers give up their work then.
    bool stopped() const { return m_stop && m_stop->stopped(); }

    // The text with the token and every "bot<digits>:<secret>" segment replaced.
    std::string redact(std::string_view text) const;

    // POSTs the JSON body to the method. Errors: the HTTP client's text, redacted.
    Result<HttpResponse> post(std::string_view method, std::string body, std::chrono::milliseconds timeout) const;
    // GETs a file by its Telegram path. Errors as post().
    Result<HttpResponse> get_file(std::string_view file_path) const;

private:
    std::string m_base_url;
    std::string m_token;
    std::shared_ptr<const HttpClient> m_client;
    std::shared_ptr<TelegramStopSignal> m_stop;
};

// The Bot API base address: HALVO_TELEGRAM_API_BASE_URL when set and not blank, else
// k_telegram_default_api_base_url. Errors: "HALVO_TELEGRAM_API_BASE_URL must be an http or https
// address: {value}", "HALVO_TELEGRAM_API_BASE_URL may use plain http only for a loopback host:
// {value}" (a bot token must not cross the network in the clear).
Result<std::string> telegram_api_base_url();

// The bridge's client: user agent "Halvo Telegram Bridge/0.1", 30 s per request (getUpdates
// asks for 40 s), 10 s to connect, replies up to 20 MiB, https only when `base_url` is https.
std::shared_ptr<HttpClient> make_telegram_http_client(std::string_view base_url);

// "bot<digits>:<secret>" segments become "bot<redacted>"; then, when `token` is not empty,
// "bot" + token and the token itself are replaced too.
std::string redact_bot_token(std::string_view text, std::string_view token);

// A reply cut into the messages it is sent as: itself when it has at most 3,500 characters
// (also when empty); otherwise whole lines (a "\r" before "\n" belongs to the break) joined with
// "\n" into pieces of at most 3,500 characters; a longer line is a piece of its own, an empty
// line never starts a piece. A text of line breaks only gives its first 3,500 characters.
std::vector<std::string> split_telegram_message(std::string_view text);

// The updates from `offset` on: getUpdates {offset, timeout 25, allowed_updates ["message"]}.
// Errors: the HTTP client's text; k_telegram_undecodable_body; on `ok` false Telegram's
// `description`, else "Telegram getUpdates failed".
Result<std::vector<TelegramUpdate>> get_telegram_updates(const TelegramBotApi& api, int64_t offset);

// Sends the pieces of split_telegram_message in order, each as sendMessage {chat_id, text}, and
// reads each reply, so a refused piece is never taken for sent. Stops at the first failure
// (pieces sent before it stay sent). Errors: the HTTP client's text; k_telegram_undecodable_body;
// on `ok` false `description`, else "Telegram sendMessage failed".
Result<void> send_telegram_message(const TelegramBotApi& api, int64_t chat_id, std::string_view text);

// One sendChatAction {chat_id, action}; the reply is not read. Errors: the HTTP client's text.
Result<void> send_telegram_typing(const TelegramBotApi& api, int64_t chat_id, std::string_view action);

// getFile, then the file itself, saved as "halvo_telegram_{uuid}_{name}" in the temporary folder
// (created new, mode 0600). {name} is the last component of Telegram's `file_path`, or
// `fallback_name` when that is missing, blank or not UTF-8; either way made one path component
// ("/" and NUL become "_", "." and ".." become "_"). A name too long for a file name has its stem
// cut and keeps its extension (shorten_file_name). Answers the path; the caller owns the file.
// Errors: as get_telegram_updates (else "Telegram getFile failed"); "Telegram did not return a
// file path."; "Telegram file download failed: HTTP {status}" for a reply that is not 2xx; the
// client's size error past 20 MiB; "writing {path}: {system text}".
Result<std::string> download_telegram_file(const TelegramBotApi& api, std::string_view file_id,
                                           std::string_view fallback_name);

}  // namespace halvo
