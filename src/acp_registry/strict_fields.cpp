/*
 * Finds members of a parsed JSON object by key and checks their types, turning each problem into
 * an error that carries a place in the text. Lookups go through member(), which refuses a repeated
 * key; required_member() adds the error for absence, and the typed readers check the value they
 * receive. The pointers passed between them refer into the caller's tree, so they must not outlive
 * it.
 */
#include "acp_registry/strict_fields.h"

#include <fmt/format.h>

namespace halvo::strict_fields {

using Node = JsonNode;

Error at(std::string text, const JsonPosition& position) { return Error(text + position.suffix()); }

Result<void> expect_object(const Node& node, std::string_view record) {
    if (!node.is_object()) return at(fmt::format("invalid type: {}, expected struct {}", node.describe(), record), node.end);
    return {};
}

// The one member with this key, or null when absent. A repeated key invalidates the record.
Result<const Node*> member(const Node& object, std::string_view key) {
    const Node* found = nullptr;
    // The scan goes on after a match, because a repeat can stand anywhere later; the error then
    // points at the second key, not the first.
    for (const auto& m : object.members) {
        if (m.key != key) continue;
        if (found) return at(fmt::format("duplicate field `{}`", key), m.key_position);
        found = m.value.get();
    }
    return found;
}

Result<const Node*> required_member(const Node& object, std::string_view key) {
    const Node* found = TRY(member(object, key));
    // An absent key has no place of its own, so the error points at the end of the object.
    if (!found) return at(fmt::format("missing field `{}`", key), object.end);
    return found;
}

Result<std::string> text_value(const Node& node) {
    if (!node.is_string()) return at(fmt::format("invalid type: {}, expected a string", node.describe()), node.end);
    return node.text;
}

Result<std::string> required_text(const Node& object, std::string_view key) {
    const Node* node = TRY(required_member(object, key));
    return text_value(*node);
}

Result<std::optional<std::string>> optional_text(const Node& object, std::string_view key) {
    const Node* node = TRY(member(object, key));
    if (!node || node->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text_value(*node)));
}

Result<std::vector<std::string>> text_list(const Node& object, std::string_view key) {
    const Node* node = TRY(member(object, key));
    std::vector<std::string> out;
    if (!node) return out;
    if (node->kind != Node::Kind::Array)
        return at(fmt::format("invalid type: {}, expected a sequence", node->describe()), node->end);
    for (const auto& element : node->elements) out.push_back(TRY(text_value(element)));
    return out;
}

Result<std::map<std::string, std::string>> text_map(const Node& object, std::string_view key) {
    const Node* node = TRY(member(object, key));
    std::map<std::string, std::string> out;
    if (!node) return out;
    if (!node->is_object()) return at(fmt::format("invalid type: {}, expected a map", node->describe()), node->end);
    // Each value is checked as it is read, so a value that is not text fails the map even if a
    // later repeat of its key would replace it: {"A": 1, "A": "x"} is an error.
    for (const auto& m : node->members) out[m.key] = TRY(text_value(*m.value));  // the last one wins
    return out;
}

}  // namespace halvo::strict_fields
