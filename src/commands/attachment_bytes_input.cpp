/*
 * Turns the JSON a page sends for a paste into a byte string and a usable file name. A streaming
 * handler tracks its place in the payload and can either count the array's elements or also keep
 * them, so a caller can check the size before it reads the payload again for the bytes. A separate
 * reader works on an already parsed value and produces the detailed error texts. Both readers
 * accept elements from 0 to 255, each becoming one byte.
 */
#include "commands/attachment_bytes_input.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/record_fields.h"
#include "commands/command_inputs.h"
#include "core/ascii.h"
#include "core/file_name_fit.h"
#include "core/utf8.h"

namespace halvo {

namespace {

// Follows the path root -> "input" -> member; `bytes` collects the array's values while `keep`.
class BytesSax final : public nlohmann::json_sax<nlohmann::json> {
public:
    // With `keep` false the array's values are counted and checked but not stored, so memory does
    // not grow with the array.
    explicit BytesSax(bool keep) : m_keep(keep) {}

    bool null() override { return value(Kind::Null); }
    bool boolean(bool) override { return value(Kind::Other); }
    bool number_integer(number_integer_t) override { return value(Kind::Other); }
    bool number_unsigned(number_unsigned_t n) override {
        if (in_bytes_array()) {
            // Counted before the range check, so an element such as 256 still adds to the size
            // although it makes the payload invalid. After the first such element no more bytes
            // are kept.
            ++count;
            if (n > 255) valid = false;
            else if (m_keep && valid) input.bytes += static_cast<char>(n);
            return true;
        }
        return value(Kind::Other);
    }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
    bool string(string_t& text) override {
        // The first string under each key wins and a repeat is ignored. A string under "bytes" is
        // not marked invalid here; complete() refuses the payload when no array was seen.
        if (at_input_member()) {
            if (m_key == "fileName" && !m_seen_name) {
                input.fileName = text;
                m_seen_name = true;
            } else if (m_key == "mimeType" && !m_seen_mime) {
                input.mimeType = text;
                m_seen_mime = true;
            }
            return true;
        }
        return value(Kind::Other);
    }
    bool binary(binary_t&) override { return value(Kind::Other); }
    bool start_object(std::size_t) override {
        // Only the root and the first "input" object inside it become Object frames. Anything
        // deeper becomes Other, so a "fileName" in a nested object is not taken for the real one.
        if (m_frames.empty() || (m_frames.size() == 1 && m_key == "input" && !m_seen_input)) {
            if (m_frames.size() == 1) m_seen_input = true;
            m_frames.push_back(Frame::Object);
            return true;
        }
        if (in_bytes_array()) valid = false;
        if (at_input_member() && (m_key == "fileName" || m_key == "mimeType" || m_key == "bytes")) valid = false;
        m_frames.push_back(Frame::Other);
        return true;
    }
    bool key(string_t& text) override {
        m_key = text;
        return true;
    }
    bool end_object() override {
        m_frames.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        // For {"input":{"bytes":[1,2]}} the frames are Object, Object, Bytes while 1 and 2 are
        // read. A second "bytes" array gets an Other frame, so its numbers are neither counted nor
        // kept.
        if (at_input_member() && m_key == "bytes" && !m_seen_bytes) {
            m_seen_bytes = true;
            m_frames.push_back(Frame::Bytes);
            return true;
        }
        if (in_bytes_array()) valid = false;
        if (m_frames.empty()) valid = false;
        m_frames.push_back(Frame::Other);
        return true;
    }
    bool end_array() override {
        m_frames.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        valid = false;
        // Returning false ends the parse. The other handlers return true even for a wrong value,
        // so the count runs on to the end of the array.
        return false;
    }

    // The MIME type is not required here, because it is optional in the input.
    bool complete() const { return valid && m_seen_name && m_seen_bytes; }

    ImportAttachmentBytesInput input;
    uint64_t count = 0;
    bool valid = true;

private:
    enum class Frame { Object, Bytes, Other };
    enum class Kind { Null, Other };

    bool at_input_member() const { return m_frames.size() == 2 && m_frames[1] == Frame::Object; }
    bool in_bytes_array() const { return !m_frames.empty() && m_frames.back() == Frame::Bytes; }
    // Handles the scalars that fit no expected place. The one accepted directly under "input" for
    // a known key is a null "mimeType", which leaves the field unset; scalars under unknown keys
    // are ignored.
    bool value(Kind kind) {
        if (in_bytes_array()) valid = false;
        if (m_frames.empty()) valid = false;
        if (at_input_member()) {
            if (m_key == "fileName" || m_key == "bytes") valid = false;
            if (m_key == "mimeType" && kind != Kind::Null) valid = false;
        }
        if (m_frames.size() == 1 && m_key == "input") valid = false;
        return true;
    }

    bool m_keep;
    std::vector<Frame> m_frames;
    // The last key read at any depth, so it has a meaning only together with the depth of
    // m_frames.
    std::string m_key;
    bool m_seen_input = false;
    bool m_seen_name = false;
    bool m_seen_mime = false;
    bool m_seen_bytes = false;
};

std::string extension_for_mime(const std::optional<std::string>& mime) {
    static constexpr std::pair<std::string_view, std::string_view> k_extensions[] = {
        {"text/csv", "csv"},   {"text/plain", "txt"}, {"application/json", "json"}, {"application/pdf", "pdf"},
        {"application/epub+zip", "epub"}, {"image/jpeg", "jpg"}, {"image/png", "png"}, {"image/gif", "gif"},
        {"image/webp", "webp"}, {"image/heic", "heic"}, {"image/heif", "heif"},
    };
    if (mime)
        for (const auto& [type, extension] : k_extensions)
            if (*mime == type) return std::string(extension);
    return "bin";
}

bool is_kept_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::string pasted_file_name(std::string_view file_name, const std::optional<std::string>& mime) {
    std::string name = std::filesystem::path(std::string(file_name)).filename().native();
    // A name ending in '/' has an empty final component and falls back here, as does a name that
    // is not valid UTF-8, which could not be walked character by character.
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "pasted-file";
    std::string sanitized;
    for_each_scalar(name, [&](char32_t c, std::string_view) {
        // The range test must come before the narrowing cast: U+0141 cut to one byte would be 0x41
        // and pass as 'A'. Each character gives one '-', however many bytes it has, so "My
        // photo.png" becomes "My-photo.png".
        sanitized += c < 0x80 && is_kept_name_byte(static_cast<char>(c)) ? static_cast<char>(c) : '-';
    });
    sanitized = std::string(trim_bytes(sanitized, ".-"));
    if (sanitized.empty()) sanitized = "pasted-file";
    // Runs after the trim, so "notes." has already lost its '.' and becomes "notes.txt" for
    // text/plain, and ".env" without a type becomes "env.bin".
    if (sanitized.find('.') == std::string::npos) sanitized += "." + extension_for_mime(mime);
    return shorten_file_name(sanitized);
}

std::optional<uint64_t> pasted_byte_count(std::string_view payload_json) {
    BytesSax sax(false);
    (void)nlohmann::json::sax_parse(payload_json.begin(), payload_json.end(), &sax);
    // The parse result is ignored on purpose of the count: a payload that breaks off after three
    // elements still gives 3. Zero is returned only for a complete payload with an empty array;
    // otherwise a zero count means none.
    if (sax.count == 0 && !sax.complete()) return std::nullopt;
    return sax.count;
}

std::optional<ImportAttachmentBytesInput> read_bytes_input_stream(std::string_view payload_json) {
    BytesSax sax(true);
    if (!nlohmann::json::sax_parse(payload_json.begin(), payload_json.end(), &sax) || !sax.complete())
        return std::nullopt;
    return std::move(sax.input);
}

Result<ImportAttachmentBytesInput> bytes_input_from_json(const JsonNode& node) {
    TRY(require_object(node, "ImportAttachmentBytesInput"));
    ImportAttachmentBytesInput input;
    input.fileName = TRY(required_text_field(node, "fileName"));
    input.mimeType = TRY(optional_text_field(node, "mimeType"));
    const JsonNode* bytes = node.find("bytes");
    if (!bytes) return Error("missing field `bytes`");
    if (bytes->kind != JsonNode::Kind::Array) return Error(invalid_type_text(*bytes, "a sequence"));
    input.bytes.reserve(bytes->elements.size());
    for (const auto& element : bytes->elements) {
        // An unsigned 256 and any Integer element share the "invalid value" text, while other
        // kinds such as strings get the type error.
        if (element.kind == JsonNode::Kind::Unsigned && element.unsigned_ <= 255) {
            input.bytes += static_cast<char>(element.unsigned_);
        } else if (element.kind == JsonNode::Kind::Unsigned || element.kind == JsonNode::Kind::Integer) {
            return Error(fmt::format("invalid value: integer `{}`, expected u8", element.text));
        } else {
            return Error(invalid_type_text(element, "u8"));
        }
    }
    return input;
}

}  // namespace halvo
