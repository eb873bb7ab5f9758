/*
 * Reads typed members out of a parsed JSON object and words the failures. Each reader looks up its
 * key, decides what absence means, checks the node's kind and only then copies the value, so one
 * kind is not converted into another. The optional readers share a lookup that treats null as
 * absent.
 */
#include "commands/record_fields.h"

#include <fmt/format.h>

namespace halvo {

namespace {

Error wrong_type(const JsonNode& node, std::string_view wanted) {
    return Error(fmt::format("invalid type: {}, expected {}", node.describe(), wanted));
}

// Folds a missing key and an explicit null into nullptr, so callers need a single test.
const JsonNode* present(const JsonNode& node, std::string_view key) {
    const JsonNode* member = node.find(key);
    return member && !member->is_null() ? member : nullptr;
}

}  // namespace

Result<void> require_object(const JsonNode& node, std::string_view name) {
    if (!node.is_object()) return wrong_type(node, fmt::format("struct {}", name));
    return {};
}

// Looks the key up directly: a null member is found and fails as a wrong type, not as a missing
// field. An empty string is accepted.
Result<std::string> required_text_field(const JsonNode& node, std::string_view key) {
    const JsonNode* member = node.find(key);
    if (!member) return Error(fmt::format("missing field `{}`", key));
    if (!member->is_string()) return wrong_type(*member, "a string");
    return member->text;
}

Result<std::optional<std::string>> optional_text_field(const JsonNode& node, std::string_view key) {
    const JsonNode* member = present(node, key);
    if (!member) return std::optional<std::string>();
    if (!member->is_string()) return wrong_type(*member, "a string");
    return std::optional<std::string>(member->text);
}

// An empty array gives a present but empty list, which differs from none. One element that is not
// text fails the whole list: ["a", 5] returns an error and "a" is dropped.
Result<std::optional<std::vector<std::string>>> optional_text_list_field(const JsonNode& node, std::string_view key) {
    const JsonNode* member = present(node, key);
    if (!member) return std::optional<std::vector<std::string>>();
    if (member->kind != JsonNode::Kind::Array) return wrong_type(*member, "a sequence");
    std::vector<std::string> out;
    for (const auto& element : member->elements) {
        if (!element.is_string()) return wrong_type(element, "a string");
        out.push_back(element.text);
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Numbers and text are not read as booleans: 1 and "true" are both errors.
Result<std::optional<bool>> optional_bool_field(const JsonNode& node, std::string_view key) {
    const JsonNode* member = present(node, key);
    if (!member) return std::optional<bool>();
    if (member->kind != JsonNode::Kind::Boolean) return wrong_type(*member, "a boolean");
    return std::optional<bool>(member->boolean);
}

}  // namespace halvo
