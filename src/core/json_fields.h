// The leaves of a parsed JSON record (json_reader.h) read the one way every record reader words
// its errors: "invalid type: <what the value is>, expected <what the field takes>", followed by
// the value's position suffix (" at line L column C"; empty for values not parsed from text).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

// `message` followed by the position suffix of `at`.
Error json_error_at(std::string message, const JsonPosition& at);

// The type error for `node`, which was expected to be `expected` ("a string", "u64", ...).
Error json_type_error(const JsonNode& node, std::string_view expected);

// The text of a JSON string; any other value is a json_type_error expecting "a string".
Result<std::string> read_json_text(const JsonNode& node);

// As read_json_text, but JSON null gives nothing.
Result<std::optional<std::string>> read_optional_json_text(const JsonNode& node);

}  // namespace halvo
