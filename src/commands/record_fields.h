// Reading the members of a command's record argument (an object such as `input`). The errors
// become the last part of the shell's argument error: "missing field `title`",
// "invalid type: integer `5`, expected a string".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

// "invalid type: {}, expected struct {name}" unless `node` is an object.
Result<void> require_object(const JsonNode& node, std::string_view name);
Result<std::string> required_text_field(const JsonNode& node, std::string_view key);
// Absent or null: none.
Result<std::optional<std::string>> optional_text_field(const JsonNode& node, std::string_view key);
Result<std::optional<std::vector<std::string>>> optional_text_list_field(const JsonNode& node, std::string_view key);
Result<std::optional<bool>> optional_bool_field(const JsonNode& node, std::string_view key);

}  // namespace halvo
