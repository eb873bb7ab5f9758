// Readers of record members for the ACP files: a defined key given twice, a missing required
// key or a value of the wrong type is an error; unknown keys are the caller's to ignore.
// Messages: "duplicate field `k`", "missing field `k`", "invalid type: {found}, expected {what}",
// with " at line L column C" when the position is known.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo::strict_fields {

Result<void> expect_object(const JsonNode& node, std::string_view record);
// The one member with this key, or null when absent.
Result<const JsonNode*> member(const JsonNode& object, std::string_view key);
Result<std::string> required_text(const JsonNode& object, std::string_view key);
// Absent or null: none.
Result<std::optional<std::string>> optional_text(const JsonNode& object, std::string_view key);
// Absent: empty; null is an error.
Result<std::vector<std::string>> text_list(const JsonNode& object, std::string_view key);
// Absent: empty; null is an error; a repeated key keeps its last value.
Result<std::map<std::string, std::string>> text_map(const JsonNode& object, std::string_view key);
Result<std::string> text_value(const JsonNode& node);
Error at(std::string text, const JsonPosition& position);

}  // namespace halvo::strict_fields
