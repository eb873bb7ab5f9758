/*
 * Turns the text a page posts into a command name and its arguments in two forms. The text is
 * parsed once into a tree; one recursive walk writes the arguments back out as text, and a
 * separate conversion makes the JSON value. For args { "a": 1.0, "a": 2 } the text is
 * {"a":1.0,"a":2}, while the value holds only the 2.
 */
#include "platform/bridge_message.h"

#include "core/json_reader.h"

namespace halvo {

namespace {

// Compact JSON text of a parsed value that keeps every member, repeated keys included, in order.
// Numbers keep their source text.
void append_text(const JsonNode& node, std::string& out) {
    switch (node.kind) {
    case JsonNode::Kind::Null: out += "null"; return;
    case JsonNode::Kind::Boolean: out += node.boolean ? "true" : "false"; return;
    case JsonNode::Kind::Integer:
    case JsonNode::Kind::Unsigned:
    case JsonNode::Kind::Float: out += node.text; return;
    // The node holds the decoded string, so the JSON writer has to put the quotes and escapes
    // back.
    case JsonNode::Kind::String: out += dump_compact(nlohmann::json(node.text)); return;
    case JsonNode::Kind::Array:
        out += '[';
        for (size_t i = 0; i < node.elements.size(); ++i) {
            if (i) out += ',';
            append_text(node.elements[i], out);
        }
        out += ']';
        return;
    case JsonNode::Kind::Object:
        out += '{';
        for (size_t i = 0; i < node.members.size(); ++i) {
            if (i) out += ',';
            out += dump_compact(nlohmann::json(node.members[i].key));
            out += ':';
            append_text(*node.members[i].value, out);
        }
        out += '}';
        return;
    }
}

}  // namespace

Result<BridgeMessage> decode_bridge_message(std::string_view text) {
    auto parsed = parse_json_text(text);
    const JsonNode* command = parsed.ok() && parsed->is_object() ? parsed->find("cmd") : nullptr;
    if (!command || !command->is_string()) return Error("invalid bridge message");
    BridgeMessage message;
    message.command = command->text;
    // A present "args" may be of any kind: null gives the text "null", not "{}".
    if (const JsonNode* args = parsed->find("args")) {
        append_text(*args, message.args_text);
        message.args = args->to_json();
    } else {
        message.args_text = "{}";
        message.args = nlohmann::json::object();
    }
    return message;
}

}  // namespace halvo
