/*
 * Turns sidecar output into typed records. read_event_line cleans one raw line, the two record
 * readers map an already parsed JSON node to an event or an agent message, and agent_text_piece
 * picks the displayable text out of a data node. Both record readers go through record_members,
 * which sorts members into slots by key order, so the indexes they use must follow their key
 * lists. A wrongly shaped record is an error, while data without usable text simply gives none.
 */
#include "sidecar/sidecar_protocol.h"

#include <set>

#include <fmt/format.h>

#include "core/text_trim.h"
#include "core/utf8.h"
#include "runs/run_text.h"

namespace halvo {

namespace {

Result<std::string> read_text(const JsonNode& node) {
    if (!node.is_string()) return Error(fmt::format("invalid type: {}, expected a string", node.describe()));
    return node.text;
}

Result<std::optional<std::string>> read_optional_text(const JsonNode& node) {
    if (node.is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_text(node)));
}

// Members of the record by key, refusing repeats of known keys; `keys` in field order.
template <size_t N>
Result<std::array<const JsonNode*, N>> record_members(const JsonNode& node, const std::array<std::string_view, N>& keys,
                                                      std::string_view name) {
    // A slot left null means the key was absent. The pointers lead into `node`, so they are valid
    // only while it lives.
    std::array<const JsonNode*, N> out{};
    // A record may also come as an array, matched by position: with the keys type, runId and data,
    // ["x", null, null] fills all three slots, while two elements are refused.
    if (node.kind == JsonNode::Kind::Array) {
        if (node.elements.size() != N) return Error(fmt::format("invalid length {}, expected struct {} with {} elements", node.elements.size(), name, N));
        for (size_t i = 0; i < N; ++i) out[i] = &node.elements[i];
        return out;
    }
    if (!node.is_object()) return Error(fmt::format("invalid type: {}, expected struct {}", node.describe(), name));
    for (const auto& member : node.members) {
        for (size_t i = 0; i < N; ++i) {
            if (keys[i] != member.key) continue;
            // A slot is filled even by a JSON null, so a repeat after a null is refused as well.
            // Unknown keys match no slot and are ignored, repeated or not.
            if (out[i]) return Error(fmt::format("duplicate field `{}`", member.key));
            out[i] = member.value.get();
        }
    }
    return out;
}

// Treats an absent member and an explicit null alike.
const JsonNode* present(const JsonNode* node) { return node && !node->is_null() ? node : nullptr; }

}  // namespace

// Decoding is lossy, so malformed bytes do not make the line fail. A line with nothing but white
// space gives none.
std::optional<std::string> read_event_line(std::string_view bytes) {
    std::string text = lossy_utf8(bytes);
    auto trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<SidecarRunEvent> read_sidecar_run_event(const JsonNode& node) {
    static constexpr std::array<std::string_view, 5> k_keys{"type", "runId", "providerSessionId", "error", "metrics"};
    auto members = TRY(record_members(node, k_keys, "SidecarRunEvent"));
    // Only `type` is required, and a null there still fails in read_text because it is not a
    // string.
    if (!members[0]) return Error("missing field `type`");
    SidecarRunEvent out;
    out.type = TRY(read_text(*members[0]));
    if (members[1]) out.runId = TRY(read_optional_text(*members[1]));
    if (members[2]) out.providerSessionId = TRY(read_optional_text(*members[2]));
    if (members[3]) out.error = TRY(read_optional_text(*members[3]));
    if (const JsonNode* metrics = present(members[4])) {
        // Unreadable metrics do not fail the event: the reason goes into invalid_metrics, and the
        // other fields still reach the caller.
        auto read = read_ai_run_metrics(*metrics);
        if (read.ok()) out.metrics = std::move(read).release_value();
        else out.invalid_metrics = read.error().message();
    }
    return out;
}

Result<SidecarAgentMessage> read_sidecar_agent_message(const JsonNode& node) {
    static constexpr std::array<std::string_view, 3> k_keys{"type", "runId", "data"};
    auto members = TRY(record_members(node, k_keys, "SidecarAgentMessage"));
    if (!members[0]) return Error("missing field `type`");
    SidecarAgentMessage out;
    out.type = TRY(read_text(*members[0]));
    if (members[1]) out.runId = TRY(read_optional_text(*members[1]));
    // Copies the node, so the message does not depend on the parsed input staying alive.
    if (const JsonNode* data = present(members[2])) out.data = *data;
    return out;
}

std::optional<AgentTextPiece> agent_text_piece(const JsonNode& data) {
    if (!data.is_object()) return std::nullopt;
    const JsonNode* type = data.find("type");
    if (!type || !type->is_string()) return std::nullopt;
    AgentTextPiece piece;
    if (type->text == "text" || type->text == "result") {
        // The type doubles as the key of the text: {"type": "result", "result": "done"} gives
        // "done" as a Result piece, and type "text" is read from the member "text" as Streamed.
        const JsonNode* text = data.find(type->text);
        if (!text || !text->is_string()) return std::nullopt;
        piece.kind = type->text == "text" ? AgentTextPiece::Kind::Streamed : AgentTextPiece::Kind::Result;
        piece.text = text->text;
    } else if (type->text == "assistant") {
        const JsonNode* message = data.find("message");
        if (!message || !message->is_object()) return std::nullopt;
        const JsonNode* content = message->find("content");
        if (!content || content->kind != JsonNode::Kind::Array) return std::nullopt;
        // Elements that are not text blocks are skipped, not refused. The texts are joined with no
        // separator, so blocks "Hel" and "lo" give "Hello". This branch leaves `kind` at its
        // default.
        for (const auto& element : content->elements) {
            if (!element.is_object()) continue;
            const JsonNode* element_type = element.find("type");
            const JsonNode* text = element.find("text");
            if (element_type && element_type->is_string() && element_type->text == "text" && text && text->is_string())
                piece.text += text->text;
        }
    } else {
        return std::nullopt;
    }
    // Empty text counts as no piece, for instance when an assistant message holds no text block.
    if (piece.text.empty()) return std::nullopt;
    return piece;
}

}  // namespace halvo
