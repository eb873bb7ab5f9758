/*
 * Reads a capture from JSON, as an object or as a positional array. Both forms go through one
 * field table and one setter, so null and wrong types are treated alike in each. The first error
 * ends the reading, and no partly filled request is returned.
 */
#include "capture_bridge/capture_request.h"

#include <array>

#include <fmt/format.h>

#include "core/json_fields.h"
#include "core/json_reader.h"

namespace halvo {

namespace {

// A field's position here is also its case number in set_field and its place in the array form, so
// a change of order must be made in both places.
constexpr std::array<std::string_view, 10> k_fields = {"kind",      "url",     "title",   "content", "selection",
                                                       "byline",    "siteName", "excerpt", "tags",    "open"};

Result<void> set_field(CaptureRequest& out, size_t index, const JsonNode& node) {
    switch (index) {
    case 0: out.kind = TRY(read_optional_json_text(node)); return {};
    case 1: out.url = TRY(read_optional_json_text(node)); return {};
    case 2: out.title = TRY(read_optional_json_text(node)); return {};
    case 3: out.content = TRY(read_optional_json_text(node)); return {};
    case 4: out.selection = TRY(read_optional_json_text(node)); return {};
    case 5: out.byline = TRY(read_optional_json_text(node)); return {};
    case 6: out.siteName = TRY(read_optional_json_text(node)); return {};
    case 7: out.excerpt = TRY(read_optional_json_text(node)); return {};
    case 8: {
        // Null leaves the tags unset, whereas an empty array gives a list that is present but
        // empty.
        if (node.is_null()) return {};
        if (node.kind != JsonNode::Kind::Array) return json_type_error(node, "a sequence");
        std::vector<std::string> tags;
        for (const auto& element : node.elements) {
            if (!element.is_string()) return json_type_error(element, "a string");
            tags.push_back(element.text);
        }
        out.tags = std::move(tags);
        return {};
    }
    // Only index 9, open, arrives here, because both callers keep the index below the size of
    // k_fields.
    default:
        if (node.is_null()) return {};
        if (node.kind != JsonNode::Kind::Boolean) return json_type_error(node, "a boolean");
        out.open = node.boolean;
        return {};
    }
}

}  // namespace

Result<CaptureRequest> read_capture_request(std::string_view body) {
    auto root = TRY(parse_json_text(body));
    CaptureRequest out;
    if (root.kind == JsonNode::Kind::Array) {
        // The array form has no optional tail: nine values are refused, and a field without a
        // value must be sent as null.
        if (root.elements.size() != k_fields.size())
            return Error(fmt::format("invalid length {}, expected struct CaptureRequest with 10 elements{}",
                                     root.elements.size(), root.end.suffix()));
        for (size_t i = 0; i < k_fields.size(); ++i) TRY(set_field(out, i, root.elements[i]));
        return out;
    }
    if (!root.is_object()) return json_type_error(root, "struct CaptureRequest");
    std::array<bool, k_fields.size()> seen{};
    for (const auto& member : root.members) {
        for (size_t i = 0; i < k_fields.size(); ++i) {
            if (member.key != k_fields[i]) continue;
            // Counts keys, not values, so a url sent first as null and then as text is still a
            // duplicate. Keys outside the table match nothing and pass without effect.
            if (seen[i]) return Error(fmt::format("duplicate field `{}`{}", member.key, member.key_position.suffix()));
            seen[i] = true;
            TRY(set_field(out, i, *member.value));
        }
    }
    return out;
}

}  // namespace halvo
