/*
 * Builds the type errors record readers return and reads string leaves, where the optional reader
 * handles null itself and leaves the rest to the plain one.
 */
#include "core/json_fields.h"

#include <fmt/format.h>

namespace halvo {

Error json_error_at(std::string message, const JsonPosition& at) { return Error(message + at.suffix()); }

Error json_type_error(const JsonNode& node, std::string_view expected) {
    return json_error_at(fmt::format("invalid type: {}, expected {}", node.describe(), expected), node.end);
}

Result<std::string> read_json_text(const JsonNode& node) {
    if (!node.is_string()) return json_type_error(node, "a string");
    return node.text;
}

Result<std::optional<std::string>> read_optional_json_text(const JsonNode& node) {
    // Null is tested first because read_json_text would refuse it.
    if (node.is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_json_text(node)));
}

}  // namespace halvo
