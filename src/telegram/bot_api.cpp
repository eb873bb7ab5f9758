/*
 * Talks to Telegram's Bot API for the bridge. Requests go out through TelegramBotApi, which builds
 * each address from the base, the token and a method or file path, and takes the token out of the
 * client's error text. The free functions build the JSON bodies and turn reply envelopes into
 * values or errors. Long replies are cut at line breaks before they are sent, and a download takes
 * two requests, one for the file's path and one for its bytes, before it is saved in a new
 * temporary file. A shared stop signal wakes a sleeping loop and lends its flag to the requests.
 */
#include "telegram/bot_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_name_fit.h"
#include "core/text_replace.h"
#include "core/text_trim.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "dev_log/bot_path_redaction.h"
#include "http/http_client.h"
#include "index/embedding_client.h"
#include "telegram/telegram_bridge.h"

namespace halvo {

namespace {

std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Reads a reply as an envelope; `ok` false becomes Telegram's description or `fallback`.
Result<TelegramApiResponse> read_reply(const HttpResponse& response, std::string_view fallback) {
    // Goes by the envelope alone, not by the HTTP status, so a refusal such as a 400 with `ok`
    // false still yields Telegram's own description.
    auto envelope = read_telegram_envelope(response.body);
    if (!envelope.ok()) return Error(std::string(k_telegram_undecodable_body));
    if (!envelope->ok) return Error(envelope->description.value_or(std::string(fallback)));
    return envelope.release_value();
}

std::string json_body(const nlohmann::json& body) { return dump_compact(body); }

// Path-like: trailing "/" ignored, "." and ".." name no file.
std::string_view last_path_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // In "documents/file_3.pdf" the last "/" is at index 9, so the name starts at 10 and is
    // "file_3.pdf". Without a "/" the whole path is the name.
    std::string_view last = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
    if (last == "." || last == "..") return {};
    return last;
}

// Telegram's and the sender's names both reach a file name: keep them to one component.
std::string one_path_component(std::string_view name) {
    std::string out(name);
    // A "/" would point into another folder, and a NUL would end the path early where open() takes
    // it as a C string. Replacing single bytes keeps UTF-8 valid, since its multi-byte characters
    // contain neither value.
    for (char& c : out)
        if (c == '/' || c == '\0') c = '_';
    if (out == "." || out == "..") out = "_";
    return out;
}

std::string download_name(std::string_view file_path, std::string_view fallback_name) {
    std::string_view last = last_path_component(file_path);
    // A path that is empty, only slashes, or ends in ".." arrives here as an empty view and so
    // takes the fallback, which goes through the same replacement.
    if (is_valid_utf8(last) && !trim_white_space(last).empty()) return one_path_component(last);
    return one_path_component(fallback_name);
}

Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto fail = [&](int error) {
        return Error(fmt::format("writing {}: {}", path.string(), std::strerror(error)));
    };
    // O_EXCL makes the open fail when the name already exists, so no other file is overwritten;
    // mode 0600 gives access to the owner only.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(errno);
    size_t written = 0;
    while (written < bytes.size()) {
        // write() may take fewer bytes than it was given, so each pass resumes at `written`. A
        // call interrupted by a signal is repeated from the same place.
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Keep errno before the clean-up, because closing and removing the file can change it.
            int error = errno;
            fd.reset();
            std::filesystem::remove(path);
            return fail(error);
        }
        written += size_t(n);
    }
    // release() gives up ownership first, so `fd` does not close the descriptor again on return.
    // The result matters because a delayed write error may show up only at close.
    if (::close(fd.release()) != 0) {
        int error = errno;
        std::filesystem::remove(path);
        return fail(error);
    }
    return {};
}

}  // namespace

void TelegramStopSignal::stop() {
    {
        // The flag is atomic, yet it is set under the mutex: otherwise a sleeper that has just
        // checked it but is not yet waiting could miss the notification and sleep its full time.
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_changed.notify_all();
}

bool TelegramStopSignal::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    // wait_for returns the predicate's last value, so the negation gives true after a full wait
    // and false when stopped. The predicate also absorbs spurious wake-ups and returns at once if
    // the stop came earlier.
    return !m_changed.wait_for(lock, duration, [&] { return m_stopped.load(); });
}

TelegramBotApi::TelegramBotApi(std::string base_url, std::string token, std::shared_ptr<const HttpClient> client,
                               std::shared_ptr<TelegramStopSignal> stop)
    : m_base_url(trim_trailing_slashes(std::move(base_url))),
      m_token(std::move(token)),
      m_client(std::move(client)),
      m_stop(std::move(stop)) {}

TelegramBotApi TelegramBotApi::with_stop_signal(std::shared_ptr<TelegramStopSignal> stop) const {
    return TelegramBotApi(m_base_url, m_token, m_client, std::move(stop));
}

std::string TelegramBotApi::redact(std::string_view text) const { return redact_bot_token(text, m_token); }

Result<HttpResponse> TelegramBotApi::post(std::string_view method, std::string body,
                                          std::chrono::milliseconds timeout) const {
    HttpRequest request;
    request.method = "POST";
    request.url = m_base_url + "/bot" + m_token + "/" + std::string(method);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = timeout;
    // The request holds a bare pointer into the signal; m_stop keeps the signal alive while send()
    // blocks.
    if (m_stop) request.cancel = m_stop->flag();
    auto response = m_client->send(request);
    // The address contains the token, so the client's error text is redacted before it goes any
    // further.
    if (!response.ok()) return Error(redact(response.error().message()));
    return response;
}

Result<HttpResponse> TelegramBotApi::get_file(std::string_view file_path) const {
    HttpRequest request;
    request.url = m_base_url + "/file/bot" + m_token + "/" + std::string(file_path);
    request.timeout = k_telegram_request_timeout;
    if (m_stop) request.cancel = m_stop->flag();
    auto response = m_client->send(request);
    if (!response.ok()) return Error(redact(response.error().message()));
    return response;
}

Result<std::string> telegram_api_base_url() {
    const char* value = std::getenv(k_telegram_api_base_url_variable.data());
    if (!value || trim_white_space(value).empty()) return std::string(k_telegram_default_api_base_url);
    std::string url = trim_trailing_slashes(std::string(trim_white_space(value)));
    std::string scheme = url.substr(0, url.find("://") == std::string::npos ? 0 : url.find("://"));
    // Only the copy used for the comparison is lowercased; the returned address keeps its
    // spelling.
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if ((scheme != "http" && scheme != "https") || url.size() <= scheme.size() + 3)
        return Error(fmt::format("{} must be an http or https address: {}", k_telegram_api_base_url_variable, url));
    if (sends_key_in_clear(url))
        return Error(fmt::format("{} may use plain http only for a loopback host: {}", k_telegram_api_base_url_variable,
                                 url));
    return url;
}

std::shared_ptr<HttpClient> make_telegram_http_client(std::string_view base_url) {
    HttpClientOptions options;
    options.user_agent = std::string(k_telegram_user_agent);
    options.timeout = k_telegram_request_timeout;
    options.connect_timeout = k_telegram_connect_timeout;
    options.max_body_bytes = k_telegram_max_download_bytes;
    options.https_only = base_url.starts_with("https://") || base_url.starts_with("HTTPS://");
    return std::make_shared<HttpClient>(options);
}

std::string redact_bot_token(std::string_view text, std::string_view token) {
    std::string out(text);
    // With an empty token the first search would be for plain "bot" and would mark every such
    // word. The segment pass at the end runs either way and goes by shape, so it needs no token.
    if (!token.empty()) {
        out = replace_all(std::move(out), "bot" + std::string(token), "bot<redacted>");
        out = replace_all(std::move(out), token, "<redacted>");
    }
    return redact_bot_path_segments(out);
}

std::vector<std::string> split_telegram_message(std::string_view text) {
    if (utf8_char_count(text) <= k_telegram_message_max_chars) return {std::string(text)};
    std::vector<std::string> pieces;
    std::string current;
    size_t current_chars = 0;
    auto take_line = [&](std::string_view line) {
        size_t line_chars = utf8_char_count(line);
        // Counts characters, not bytes, plus one for the joining line break. With 3,000 characters
        // held, a line of 499 makes 3,500 and still fits; one of 500 makes 3,501 and starts a new
        // piece.
        size_t joined = line_chars + (current.empty() ? 0 : 1) + current_chars;
        if (joined <= k_telegram_message_max_chars) {
            if (!current.empty()) {
                current += '\n';
                ++current_chars;
            }
        } else if (!current.empty()) {
            pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is built in it.
            current.clear();
            current_chars = 0;
        }
        current += line;
        current_chars += line_chars;
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line has no "\n" after it, so a "\r" at its end is text and stays.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        take_line(line);
        // After a final "\n" nothing is left and the loop ends, so a closing line break adds no
        // empty line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    // Reached when the text held nothing but line breaks: no line ever made `current` non-empty.
    if (pieces.empty()) pieces.emplace_back(utf8_first_chars(text, k_telegram_message_max_chars));
    return pieces;
}

Result<std::vector<TelegramUpdate>> get_telegram_updates(const TelegramBotApi& api, int64_t offset) {
    nlohmann::json body = {{"offset", offset},
                           {"timeout", k_telegram_poll_timeout_seconds},
                           {"allowed_updates", nlohmann::json::array({"message"})}};
    // The client waits 40 s while Telegram holds the poll for 25 s, so a quiet poll ends with an
    // empty reply and not with a timeout error.
    auto response = TRY(api.post("getUpdates", json_body(body), k_telegram_poll_request_timeout));
    auto envelope = TRY(read_reply(response, "Telegram getUpdates failed"));
    // `ok` without a result counts as no updates, not as an error.
    if (!envelope.result) return std::vector<TelegramUpdate>{};
    auto updates = read_telegram_updates(*envelope.result);
    if (!updates.ok()) return Error(std::string(k_telegram_undecodable_body));
    return updates;
}

Result<void> send_telegram_message(const TelegramBotApi& api, int64_t chat_id, std::string_view text) {
    for (const auto& piece : split_telegram_message(text)) {
        nlohmann::json body = {{"chat_id", chat_id}, {"text", piece}};
        auto response = TRY(api.post("sendMessage", json_body(body), k_telegram_request_timeout));
        // The envelope's content is not needed; reading it turns a refusal into an error that ends
        // the loop.
        TRY(read_reply(response, "Telegram sendMessage failed"));
    }
    return {};
}

Result<void> send_telegram_typing(const TelegramBotApi& api, int64_t chat_id, std::string_view action) {
    nlohmann::json body = {{"chat_id", chat_id}, {"action", std::string(action)}};
    TRY(api.post("sendChatAction", json_body(body), k_telegram_request_timeout));
    return {};
}

Result<std::string> download_telegram_file(const TelegramBotApi& api, std::string_view file_id,
                                           std::string_view fallback_name) {
    nlohmann::json body = {{"file_id", std::string(file_id)}};
    auto response = TRY(api.post("getFile", json_body(body), k_telegram_request_timeout));
    auto envelope = TRY(read_reply(response, "Telegram getFile failed"));
    std::optional<std::string> file_path;
    if (envelope.result) {
        auto info = read_telegram_file_info(*envelope.result);
        if (!info.ok()) return Error(std::string(k_telegram_undecodable_body));
        file_path = info->file_path;
    }
    // Covers both an envelope without a result and file information without a path.
    if (!file_path) return Error("Telegram did not return a file path.");

    auto download = TRY(api.get_file(*file_path));
    // This reply is the file's raw bytes and not an envelope, so here the HTTP status decides.
    if (!download.success()) return Error(fmt::format("Telegram file download failed: HTTP {}", download.status));
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return Error(error.message());
    // The import that follows goes by the extension, so a long name loses part of its stem instead.
    std::filesystem::path path =
        folder / shorten_file_name(fmt::format("halvo_telegram_{}_{}", uuid_v4(), download_name(*file_path, fallback_name)));
    // The UUID in the name keeps two downloads of the same "file_3.pdf" apart, so the exclusive
    // create does not fail on the earlier one.
    TRY(write_new_private_file(path, download.body));
    return path.string();
}

}  // namespace halvo
