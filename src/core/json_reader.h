// A JSON reader that keeps what record readers need and nlohmann::json drops: the order of object
// members with repeated keys kept, and the place in the text where each value and key ends.
//
// Positions follow one convention everywhere: line and column (both from 1) of the last character
// consumed; column 0 when nothing of that line was consumed (as for an empty text). A value's
// position is where it ends (its closing quote, brace or bracket, or its last digit); a key's is
// its closing quote; an object's "end" is its closing brace. Record readers use these to append
// " at line L column C" to their errors.
//
// Thread safety: plain values; parse_json_text is reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

struct JsonPosition {
    uint32_t line = 0;
    uint32_t column = 0;
    bool known() const { return line != 0; }
    std::string suffix() const;  // " at line L column C", or "" when unknown
};

struct JsonNode;

struct JsonMember {
    std::string key;
    JsonPosition key_position;
    std::shared_ptr<JsonNode> value;  // never null
};

struct JsonNode {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;     // Kind::Integer (negative numbers)
    uint64_t unsigned_ = 0;  // Kind::Unsigned (non-negative integers)
    double number = 0;       // Kind::Float
    std::string text;        // Kind::String: the decoded text; numbers: their source text
    std::vector<JsonNode> elements;   // Kind::Array
    std::vector<JsonMember> members;  // Kind::Object, in text order, repeats kept
    JsonPosition end;                 // where the value ends in the text (unknown for converted values)

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_string() const { return kind == Kind::String; }
    bool is_number() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }

    // The first member with this key, or null.
    const JsonNode* find(std::string_view key) const;

    // A short description of the value for "invalid type" errors: `null`, `boolean \`true\``,
    // `integer \`5\``, `floating point \`1.5\``, `string "x"`, `sequence`, `map`.
    std::string describe() const;

    // Converts to nlohmann::json; for repeated keys the last value wins.
    nlohmann::json to_json() const;
    // Converts from nlohmann::json; positions are unknown.
    static JsonNode from_json(const nlohmann::json& value);
};

// Parses exactly one JSON value followed only by white space (blank, tab, LF, CR). Objects and
// arrays nest at most 128 deep.
// Errors, each followed by " at line L column C": "EOF while parsing a value", "EOF while
// parsing a string", "EOF while parsing a list", "EOF while parsing an object", "expected value",
// "expected ident" (a misspelt null, true or false), "trailing characters", "invalid number",
// "number out of range", "control character (\u0000-\u001F) found while parsing a string",
// "invalid escape", "lone leading surrogate in hex escape", "lone trailing surrogate in hex
// escape", "expected `:`", "expected `,` or `}`", "expected `,` or `]`", "trailing comma",
// "key must be a string", "recursion limit exceeded".
Result<JsonNode> parse_json_text(std::string_view text);

// Parses JSON text into nlohmann::json, with the same error texts as parse_json_text.
Result<nlohmann::json> parse_json(std::string_view text);

// nlohmann::json::parse(text, nullptr, false), for text from outside: text whose arrays and
// objects nest more than 128 deep is discarded like text that does not parse. The library reads
// any depth, but copying or writing the value calls itself once per level, and a hundred
// thousand levels overflow the stack.
nlohmann::json parse_json_or_discarded(std::string_view text);

// The value as JSON, or null when it is absent: how a record writes an optional field.
template <typename Json = nlohmann::ordered_json, typename T>
Json value_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Serialise compactly, or with two-space indentation and no trailing line feed; non-ASCII
// characters are written as they are; invalid UTF-8 becomes U+FFFD rather than throwing.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

}  // namespace halvo
