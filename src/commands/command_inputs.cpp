/*
 * Reads a command's keyed arguments out of its JSON payload and words the errors the page
 * receives. Each typed reader goes through required or optional, both of which use lookup, which
 * parses the payload on first use and finds the member. A converter then checks the kind of the
 * value, and its failure is wrapped with the key and the command name. The parsed tree is kept in
 * m_root for the life of the object, so later readers share it.
 */
#include "commands/command_inputs.h"

namespace halvo {

// Recurses through elements and members, so nested values lose their positions too. The children
// are new nodes, which leaves the parsed original with its positions intact.
JsonNode without_positions(const JsonNode& node) {
    JsonNode copy;
    copy.kind = node.kind;
    copy.boolean = node.boolean;
    copy.integer = node.integer;
    copy.unsigned_ = node.unsigned_;
    copy.number = node.number;
    copy.text = node.text;
    copy.elements.reserve(node.elements.size());
    for (const auto& element : node.elements) copy.elements.push_back(without_positions(element));
    copy.members.reserve(node.members.size());
    for (const auto& member : node.members)
        copy.members.push_back({member.key, JsonPosition{}, std::make_shared<JsonNode>(without_positions(*member.value))});
    return copy;
}

std::string invalid_type_text(const JsonNode& node, std::string_view wanted) {
    return fmt::format("invalid type: {}, expected {}", node.describe(), wanted);
}

// The payload is held by reference, so it must outlive this object; the command name and the
// application handle are owned.
CommandInputs::CommandInputs(std::string command, const Payload& payload, std::shared_ptr<AppHandle> app)
    : m_command(std::move(command)), m_payload(payload), m_app(std::move(app)) {}

const JsonNode& CommandInputs::root() {
    // Set once and not replaced afterwards, which keeps the node pointers given out by lookup
    // valid while this object lives. A failed parse is stored as well, so it is not tried again
    // for the next key.
    if (!m_root) {
        auto parsed = parse_json_text(m_payload.data);
        // Text that does not parse is treated like any payload that is not an object.
        m_root = parsed.ok() ? std::move(parsed).release_value() : JsonNode{};
    }
    return *m_root;
}

Error CommandInputs::argument_error(std::string_view key, std::string_view reason) const {
    return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason));
}

Error CommandInputs::type_error(std::string_view key, const JsonNode& node, std::string_view wanted) const {
    return argument_error(key, invalid_type_text(node, wanted));
}

Error CommandInputs::state_error(std::string_view key) const {
    return Error(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        m_command));
}

Result<const JsonNode*> CommandInputs::lookup(std::string_view key) {
    // Tested before root(), so bytes are not parsed as JSON. The failure applies to optional keys
    // too: they are not treated as absent for such a payload.
    if (m_payload.kind == Payload::Kind::Bytes)
        return argument_error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                               m_command, key));
    const JsonNode& object = root();
    // A null pointer stands for "absent" here; required turns it into an error, and optional
    // passes it on.
    if (!object.is_object()) return static_cast<const JsonNode*>(nullptr);
    return object.find(key);
}

Result<const JsonNode*> CommandInputs::required(std::string_view key) {
    const JsonNode* node = TRY(lookup(key));
    // Only absence is refused here. A member that is present but null gets through, and a reader
    // such as read_string then reports it as an invalid type.
    if (!node) return argument_error(key, fmt::format("command {} missing required key {}", m_command, key));
    return node;
}

Result<const JsonNode*> CommandInputs::optional(std::string_view key) {
    const JsonNode* node = TRY(lookup(key));
    // An explicit null is folded into absence, so the optional readers have one case to test. A
    // present value of the wrong kind still fails.
    if (node && node->is_null()) return static_cast<const JsonNode*>(nullptr);
    return node;
}

namespace {

Result<std::string> read_string(const JsonNode& node) {
    if (!node.is_string()) return Error(invalid_type_text(node, "a string"));
    return node.text;
}

Result<bool> read_bool(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Boolean) return Error(invalid_type_text(node, "a boolean"));
    return node.boolean;
}

// Accepts both integer kinds of the parser, since a positive number may arrive as unsigned. The
// range test must come before the cast: 9223372036854775807 fits, while 9223372036854775808 is
// refused and not wrapped to a negative number.
Result<int64_t> read_i64(const JsonNode& node) {
    if (node.kind == JsonNode::Kind::Integer) return node.integer;
    if (node.kind == JsonNode::Kind::Unsigned) {
        if (node.unsigned_ > uint64_t(std::numeric_limits<int64_t>::max()))
            return Error(fmt::format("invalid value: integer `{}`, expected i64", node.unsigned_));
        return int64_t(node.unsigned_);
    }
    return Error(invalid_type_text(node, "i64"));
}

Result<std::vector<std::string>> read_string_list(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Array) return Error(invalid_type_text(node, "a sequence"));
    std::vector<std::string> out;
    out.reserve(node.elements.size());
    // One element that is not a string fails the whole list. The message describes that element
    // but does not give its index.
    for (const auto& element : node.elements) out.push_back(TRY(read_string(element)));
    return out;
}

Result<std::map<std::string, std::string>> read_string_map(const JsonNode& node) {
    if (!node.is_object()) return Error(invalid_type_text(node, "a map"));
    std::map<std::string, std::string> out;
    // A key given twice keeps its last value, as insert_or_assign overwrites the earlier one.
    for (const auto& member : node.members) out.insert_or_assign(member.key, TRY(read_string(*member.value)));
    return out;
}

}  // namespace

// The readers share one shape: find the member, convert it, turn a conversion failure into the
// argument error for that key.
#define HALVO_REQUIRED_INPUT(reader)                                     \
    const JsonNode* node = TRY(required(key));                           \
    auto value = reader(*node);                                          \
    if (!value.ok()) return argument_error(key, value.error().message()); \
    return std::move(value).release_value()

// Both macros expand to a whole function body: they return from the reader and expect its
// parameter to be called `key`. This one leaves before the conversion when there is no value, so
// an absent argument does not become a type error.
#define HALVO_OPTIONAL_INPUT(reader, T)                                  \
    const JsonNode* node = TRY(optional(key));                           \
    if (!node) return std::optional<T>();                                \
    auto value = reader(*node);                                          \
    if (!value.ok()) return argument_error(key, value.error().message()); \
    return std::optional<T>(std::move(value).release_value())

// The converter's own message has no key or command in it; the macro adds both through
// argument_error.
Result<std::string> CommandInputs::string(std::string_view key) { HALVO_REQUIRED_INPUT(read_string); }

Result<std::optional<std::string>> CommandInputs::optional_string(std::string_view key) {
    HALVO_OPTIONAL_INPUT(read_string, std::string);
}

Result<bool> CommandInputs::boolean(std::string_view key) { HALVO_REQUIRED_INPUT(read_bool); }

Result<std::optional<bool>> CommandInputs::optional_boolean(std::string_view key) { HALVO_OPTIONAL_INPUT(read_bool, bool); }

Result<int64_t> CommandInputs::integer(std::string_view key) { HALVO_REQUIRED_INPUT(read_i64); }

Result<std::optional<int64_t>> CommandInputs::optional_integer(std::string_view key) {
    HALVO_OPTIONAL_INPUT(read_i64, int64_t);
}

Result<std::vector<std::string>> CommandInputs::string_list(std::string_view key) {
    HALVO_REQUIRED_INPUT(read_string_list);
}

Result<std::optional<std::vector<std::string>>> CommandInputs::optional_string_list(std::string_view key) {
    HALVO_OPTIONAL_INPUT(read_string_list, std::vector<std::string>);
}

using TextPairs = std::map<std::string, std::string>;

// The alias TextPairs is needed because the comma in the map's template arguments would be taken
// as a separator between macro arguments.
Result<std::optional<TextPairs>> CommandInputs::optional_string_map(std::string_view key) {
    HALVO_OPTIONAL_INPUT(read_string_map, TextPairs);
}

Result<std::optional<JsonNode>> CommandInputs::optional_json(std::string_view key) {
    const JsonNode* node = TRY(optional(key));
    if (!node) return std::optional<JsonNode>();
    // Answers a copy and not a pointer into m_root, so the value may outlive this object. No kind
    // is checked, which leaves that to the caller.
    return std::optional<JsonNode>(without_positions(*node));
}

#undef HALVO_REQUIRED_INPUT
#undef HALVO_OPTIONAL_INPUT

}  // namespace halvo
