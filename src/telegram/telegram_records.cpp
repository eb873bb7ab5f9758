/*
 * Turns JSON from the Telegram Bot API into plain records, stopping at the first fault with an
 * error that names it. Each record reader checks that its node is an object, then fetches members
 * by key through read_required or read_optional, which find the member and pass it to a reader for
 * its type; nested records take the same route. The envelope is read first and keeps its result as
 * raw JSON, to be given to the reader that fits the request.
 */
#include "telegram/telegram_records.h"

#include <fmt/format.h>

namespace halvo {

namespace {

Error invalid_type(const JsonNode& node, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", node.describe(), expected));
}

// The member of that key, or null when it is absent or JSON null. A repeated key is an error.
Result<const JsonNode*> optional_member(const JsonNode& object, std::string_view key) {
    const JsonNode* found = nullptr;
    // The scan does not stop at the first match, because a later repeat must be found. Null is
    // dealt with only afterwards, so a key given once as null and once as 1 is still a duplicate.
    for (const auto& member : object.members) {
        if (member.key != key) continue;
        if (found) return Error(fmt::format("duplicate field `{}`", key));
        // Borrowed from the object, so the pointer is valid only while the parsed tree lives.
        found = member.value.get();
    }
    if (found && found->is_null()) return nullptr;
    return found;
}

// A null value counts as missing, since optional_member answers a null pointer for both.
Result<const JsonNode*> required_member(const JsonNode& object, std::string_view key) {
    const JsonNode* found = TRY(optional_member(object, key));
    if (!found) return Error(fmt::format("missing field `{}`", key));
    return found;
}

Result<void> expect_object(const JsonNode& node, std::string_view record) {
    if (!node.is_object()) return invalid_type(node, fmt::format("struct {}", record));
    return {};
}

// Takes either integer kind. An unsigned 9223372036854775807 still fits and is converted;
// 9223372036854775808 would turn negative in the cast and is refused.
Result<int64_t> read_i64(const JsonNode& node) {
    if (node.kind == JsonNode::Kind::Integer) return node.integer;
    if (node.kind == JsonNode::Kind::Unsigned && node.unsigned_ <= uint64_t(INT64_MAX)) return int64_t(node.unsigned_);
    return invalid_type(node, "i64");
}

// A node of kind Integer is refused without a look at its value.
Result<uint64_t> read_u64(const JsonNode& node) {
    if (node.kind == JsonNode::Kind::Unsigned) return node.unsigned_;
    return invalid_type(node, "u64");
}

Result<std::string> read_text(const JsonNode& node) {
    if (!node.is_string()) return invalid_type(node, "a string");
    return node.text;
}

// An empty optional means absent or null. A member that is present but malformed is an error, so
// bad data cannot pass for a missing field.
template <typename T, typename Read>
Result<std::optional<T>> read_optional(const JsonNode& object, std::string_view key, Read&& read) {
    const JsonNode* member = TRY(optional_member(object, key));
    if (!member) return std::optional<T>{};
    return std::optional<T>(TRY(read(*member)));
}

template <typename T, typename Read>
Result<T> read_required(const JsonNode& object, std::string_view key, Read&& read) {
    const JsonNode* member = TRY(required_member(object, key));
    return read(*member);
}

Result<TelegramChat> read_chat(const JsonNode& node) {
    TRY(expect_object(node, "Chat"));
    TelegramChat chat;
    chat.id = TRY(read_required<int64_t>(node, "id", read_i64));
    chat.type = TRY(read_required<std::string>(node, "type", read_text));
    return chat;
}

Result<TelegramUser> read_user(const JsonNode& node) {
    TRY(expect_object(node, "User"));
    return TelegramUser{TRY(read_required<int64_t>(node, "id", read_i64))};
}

Result<TelegramPhotoSize> read_photo_size(const JsonNode& node) {
    TRY(expect_object(node, "PhotoSize"));
    TelegramPhotoSize size;
    size.file_id = TRY(read_required<std::string>(node, "file_id", read_text));
    // Left empty when not sent; largest_photo counts that as 0.
    size.file_size = TRY(read_optional<uint64_t>(node, "file_size", read_u64));
    return size;
}

// One bad element fails the list and, through it, the message and the update. An empty array gives
// a list that is present but empty, so users of it must test both.
Result<std::vector<TelegramPhotoSize>> read_photo_sizes(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Array) return invalid_type(node, "a sequence");
    std::vector<TelegramPhotoSize> sizes;
    for (const auto& element : node.elements) sizes.push_back(TRY(read_photo_size(element)));
    return sizes;
}

Result<TelegramVoice> read_voice(const JsonNode& node) {
    TRY(expect_object(node, "Voice"));
    return TelegramVoice{TRY(read_required<std::string>(node, "file_id", read_text))};
}

// Audio and documents share their shape: a file id and the sender's file name.
template <typename T>
Result<T> read_named_file(const JsonNode& node, std::string_view record) {
    TRY(expect_object(node, record));
    T file;
    file.file_id = TRY(read_required<std::string>(node, "file_id", read_text));
    file.file_name = TRY(read_optional<std::string>(node, "file_name", read_text));
    return file;
}

// Only the chat is required, so a message with none of the other fields still reads. The order of
// the reads decides which fault is reported when there are several.
Result<TelegramMessage> read_message(const JsonNode& node) {
    TRY(expect_object(node, "Message"));
    TelegramMessage message;
    message.chat = TRY(read_required<TelegramChat>(node, "chat", read_chat));
    message.from = TRY(read_optional<TelegramUser>(node, "from", read_user));
    message.text = TRY(read_optional<std::string>(node, "text", read_text));
    message.caption = TRY(read_optional<std::string>(node, "caption", read_text));
    message.photo = TRY(read_optional<std::vector<TelegramPhotoSize>>(node, "photo", read_photo_sizes));
    message.voice = TRY(read_optional<TelegramVoice>(node, "voice", read_voice));
    message.audio = TRY(read_optional<TelegramAudio>(
        node, "audio", [](const JsonNode& n) { return read_named_file<TelegramAudio>(n, "Audio"); }));
    message.document = TRY(read_optional<TelegramDocument>(
        node, "document", [](const JsonNode& n) { return read_named_file<TelegramDocument>(n, "Document"); }));
    return message;
}

Result<TelegramUpdate> read_update(const JsonNode& node) {
    TRY(expect_object(node, "Update"));
    TelegramUpdate update;
    update.update_id = TRY(read_required<int64_t>(node, "update_id", read_i64));
    // An update without a message still yields its id, which the handler needs to move the poll
    // offset on.
    update.message = TRY(read_optional<TelegramMessage>(node, "message", read_message));
    return update;
}

Result<bool> read_bool(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Boolean) return invalid_type(node, "a boolean");
    return node.boolean;
}

}  // namespace

Result<TelegramApiResponse> read_telegram_envelope(std::string_view body) {
    JsonNode root = TRY(parse_json_text(body));
    TRY(expect_object(root, "TelegramApiResponse"));
    TelegramApiResponse response;
    // A false value is no error here; the flag and the description are handed on for the caller to
    // judge.
    response.ok = TRY(read_required<bool>(root, "ok", read_bool));
    response.description = TRY(read_optional<std::string>(root, "description", read_text));
    // Stored as a value, since the pointer leads into root, which ends with this function.
    if (const JsonNode* result = TRY(optional_member(root, "result"))) response.result = *result;
    return response;
}

Result<std::vector<TelegramUpdate>> read_telegram_updates(const JsonNode& result) {
    if (result.kind != JsonNode::Kind::Array) return invalid_type(result, "a sequence");
    std::vector<TelegramUpdate> updates;
    updates.reserve(result.elements.size());
    // Updates keep the order of the array. The first unreadable one fails the call, and those read
    // before it are dropped.
    for (const auto& element : result.elements) updates.push_back(TRY(read_update(element)));
    return updates;
}

// The path is optional, so a successful read does not promise one.
Result<TelegramFileInfo> read_telegram_file_info(const JsonNode& result) {
    TRY(expect_object(result, "File"));
    return TelegramFileInfo{TRY(read_optional<std::string>(result, "file_path", read_text))};
}

}  // namespace halvo
