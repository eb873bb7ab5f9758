// The records the bridge reads from the Telegram Bot API: updates and the messages they carry,
// the file information of getFile, and the envelope around every reply.
//
// Reading follows one rule for every record: keys the record does not name are ignored, an
// optional key may be absent or null, and a required key that is missing, a value of the wrong
// type or a repeated key makes the whole reply unreadable.
//
// Plain values; every function is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

struct TelegramChat {
    int64_t id = 0;
    std::string type;
};

struct TelegramUser {
    int64_t id = 0;
};

struct TelegramPhotoSize {
    std::string file_id;
    std::optional<uint64_t> file_size;
};

struct TelegramDocument {
    std::string file_id;
    std::optional<std::string> file_name;
};

struct TelegramVoice {
    std::string file_id;
};

struct TelegramAudio {
    std::string file_id;
    std::optional<std::string> file_name;
};

struct TelegramMessage {
    TelegramChat chat;
    std::optional<TelegramUser> from;
    std::optional<std::string> text;
    std::optional<std::string> caption;
    std::optional<std::vector<TelegramPhotoSize>> photo;
    std::optional<TelegramVoice> voice;
    std::optional<TelegramAudio> audio;
    std::optional<TelegramDocument> document;
};

struct TelegramUpdate {
    int64_t update_id = 0;
    std::optional<TelegramMessage> message;
};

struct TelegramFileInfo {
    std::optional<std::string> file_path;
};

// The envelope of a reply: `ok`, Telegram's `description`, and `result` left unread (null when
// absent or null) for the request's own reader.
struct TelegramApiResponse {
    bool ok = false;
    std::optional<std::string> description;
    std::optional<JsonNode> result;
};

// The whole body as an envelope: one JSON object, white space allowed around it and nothing else.
// Errors: the JSON reader's text, or "missing field `{key}`", "duplicate field `{key}`",
// "invalid type: {found}, expected {what}" for the first fault met.
Result<TelegramApiResponse> read_telegram_envelope(std::string_view body);

// getUpdates' result: a list of updates. Errors as above.
Result<std::vector<TelegramUpdate>> read_telegram_updates(const JsonNode& result);

// getFile's result. Errors as above.
Result<TelegramFileInfo> read_telegram_file_info(const JsonNode& result);

}  // namespace halvo
