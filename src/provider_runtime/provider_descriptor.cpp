/*
 * Turns the embedded JSON table of providers into descriptors, looks them up by kind and writes
 * them back as JSON. The text is parsed once, on the first use of provider_descriptor_list, and
 * kept for the life of the program; find_provider_descriptor builds its own index from that list
 * on its first call. The readers pass the first error up through TRY, and only
 * load_provider_descriptors treats one as fatal. The same name arrays serve parsing and writing,
 * so enum texts survive a round trip.
 */
#include "provider_runtime/provider_descriptor.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json_fields.h"
#include "core/json_reader.h"
#include "core/variant_names.h"

namespace halvo {

namespace {

// The position in each array is the enum's numeric value, because the text functions below index
// by it: a ProviderSessionKind with value 1 is written as "adapter_managed". Reordering an array
// or its enum alone changes the meaning of the texts, and a new enum value needs its name at the
// same position.
constexpr std::array<std::string_view, 2> k_execution_kinds = {"raw_api", "agent_runtime"};
constexpr std::array<std::string_view, 3> k_session_kinds = {"halvo_managed", "adapter_managed", "provider_native"};
constexpr std::array<std::string_view, 4> k_auth_modes = {"config", "external", "in_app", "none"};

// Only a JSON true or false passes; the number 1 or the string "true" is a type error.
Result<bool> read_bool(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Boolean) return json_type_error(node, "a boolean");
    return node.boolean;
}

// Checks that the node is a string before matching its text against the names. parse_variant sees
// only the text, so the position suffix is added to its message here.
template <typename Enum, size_t N>
Result<Enum> read_variant(const JsonNode& node, const std::array<std::string_view, N>& names) {
    if (!node.is_string()) return json_type_error(node, "a string");
    auto parsed = parse_variant<Enum>(node.text, names);
    if (!parsed) return Error(parsed.error().message() + node.end.suffix());
    return parsed;
}

// Both keys are required and are looked up before either is read, so a missing label is reported
// ahead of a value of the wrong type.
Result<ProviderModelOption> read_model_option(const JsonNode& node) {
    if (!node.is_object()) return json_type_error(node, "struct ProviderModelOption");
    const JsonNode* value = node.find("value");
    const JsonNode* label = node.find("label");
    if (!value) return Error("missing field `value`" + node.end.suffix());
    if (!label) return Error("missing field `label`" + node.end.suffix());
    return ProviderModelOption{TRY(read_json_text(*value)), TRY(read_json_text(*label))};
}

// The table is program text, not user input, so this reader is deliberately plain: first
// occurrence of a key wins and only the errors a broken table could show are reported.
Result<ProviderRuntimeDescriptor> read_descriptor(const JsonNode& node) {
    if (!node.is_object()) return json_type_error(node, "struct ProviderRuntimeDescriptor");
    // The returned pointer points into the node's tree, so it must not outlive the parsed
    // document.
    auto required = [&](std::string_view key) -> Result<const JsonNode*> {
        const JsonNode* found = node.find(key);
        if (!found) return Error(fmt::format("missing field `{}`{}", key, node.end.suffix()));
        return found;
    };
    // A missing key gives an empty optional, not an error; a key that is present still has to be
    // readable as optional text.
    auto optional_text = [&](std::string_view key) -> Result<std::optional<std::string>> {
        const JsonNode* found = node.find(key);
        if (!found) return std::optional<std::string>();
        return read_optional_json_text(*found);
    };
    ProviderRuntimeDescriptor d;
    // Fields are read in this order and the first failure returns, so the order decides which
    // error is seen: with both kind and label missing, only kind is reported. Keys that are not
    // asked for are ignored.
    d.kind = TRY(read_json_text(*TRY(required("kind"))));
    d.label = TRY(read_json_text(*TRY(required("label"))));
    d.settingsLabel = TRY(optional_text("settingsLabel"));
    d.settingsDescription = TRY(optional_text("settingsDescription"));
    d.setupLabel = TRY(optional_text("setupLabel"));
    d.setupDescription = TRY(optional_text("setupDescription"));
    d.executionKind = TRY(read_variant<ProviderExecutionKind>(*TRY(required("executionKind")), k_execution_kinds));
    d.sessionKind = TRY(read_variant<ProviderSessionKind>(*TRY(required("sessionKind")), k_session_kinds));
    d.authMode = TRY(read_variant<ProviderAuthMode>(*TRY(required("authMode")), k_auth_modes));
    // Without the key, the field keeps the default that the struct gives it.
    if (const JsonNode* v = node.find("defaultEnabled")) d.defaultEnabled = TRY(read_bool(*v));
    if (const JsonNode* v = node.find("visibleInUi")) d.visibleInUi = TRY(read_bool(*v));
    d.unavailableText = TRY(optional_text("unavailableText"));
    d.unconfiguredText = TRY(optional_text("unconfiguredText"));
    d.defaultModel = TRY(optional_text("defaultModel"));
    // No key leaves the list empty, while a value other than an array is an error. One bad option
    // fails the whole descriptor.
    if (const JsonNode* options = node.find("modelOptions")) {
        if (options->kind != JsonNode::Kind::Array) return json_type_error(*options, "a sequence");
        for (const auto& element : options->elements) d.modelOptions.push_back(TRY(read_model_option(element)));
    }
    return d;
}

// Lets the index be probed with a string_view, so a lookup copies nothing.
struct KindHash {
    using is_transparent = void;
    // Stored strings and string_view probes both convert to string_view here, so equal text hashes
    // alike. The lookup needs is_transparent together with std::equal_to<>; without either, find
    // would require a std::string.
    size_t operator()(std::string_view kind) const { return std::hash<std::string_view>{}(kind); }
};
using DescriptorIndex = std::unordered_map<std::string, ProviderRuntimeDescriptor, KindHash, std::equal_to<>>;

}  // namespace

// Indexes without a range check, as do the two functions below, so the value must be one of the
// enum's named ones.
std::string_view provider_execution_kind_text(ProviderExecutionKind value) {
    return k_execution_kinds[static_cast<size_t>(value)];
}
std::string_view provider_session_kind_text(ProviderSessionKind value) {
    return k_session_kinds[static_cast<size_t>(value)];
}
std::string_view provider_auth_mode_text(ProviderAuthMode value) { return k_auth_modes[static_cast<size_t>(value)]; }

Result<ProviderExecutionKind> parse_provider_execution_kind(std::string_view text) {
    return parse_variant<ProviderExecutionKind>(text, k_execution_kinds);
}
Result<ProviderSessionKind> parse_provider_session_kind(std::string_view text) {
    return parse_variant<ProviderSessionKind>(text, k_session_kinds);
}
Result<ProviderAuthMode> parse_provider_auth_mode(std::string_view text) {
    return parse_variant<ProviderAuthMode>(text, k_auth_modes);
}

// All or nothing: the first bad entry fails the whole read. An empty array gives an empty list,
// and entries with the same kind are all kept, in the order of the text.
Result<std::vector<ProviderRuntimeDescriptor>> read_provider_descriptors(std::string_view json_text) {
    JsonNode root = TRY(parse_json_text(json_text));
    if (root.kind != JsonNode::Kind::Array) return json_type_error(root, "a sequence");
    std::vector<ProviderRuntimeDescriptor> out;
    for (const auto& element : root.elements) out.push_back(TRY(read_descriptor(element)));
    return out;
}

// The table is part of the program, so a parse error cannot be put right at run time; it is
// printed and the process ends instead of going on without providers.
std::vector<ProviderRuntimeDescriptor> load_provider_descriptors() {
    auto parsed = read_provider_descriptors(embedded_provider_descriptor_json());
    if (!parsed) {
        std::fprintf(stderr, "provider descriptors must parse: %s\n", parsed.error().to_string().c_str());
        std::abort();
    }
    return parsed.release_value();
}

const std::vector<ProviderRuntimeDescriptor>& provider_descriptor_list() {
    static const std::vector<ProviderRuntimeDescriptor> list = load_provider_descriptors();
    return list;
}

// Returns null for an unknown kind. The pointer leads into a static index that is not changed
// after it is built, so callers may keep it but do not own it.
const ProviderRuntimeDescriptor* find_provider_descriptor(std::string_view kind) {
    // A later entry with the same kind replaces an earlier one.
    static const DescriptorIndex index = [] {
        DescriptorIndex map;
        // The index holds copies, apart from the list. With kinds a, b, a the list has three
        // entries and the index two, where a is the last one.
        for (const auto& d : provider_descriptor_list()) map.insert_or_assign(d.kind, clone_provider_descriptor(d));
        return map;
    }();
    auto it = index.find(kind);
    return it == index.end() ? nullptr : &it->second;
}

ProviderRuntimeDescriptor clone_provider_descriptor(const ProviderRuntimeDescriptor& descriptor) { return descriptor; }

// Keys come out in the order they are set here, because ordered_json keeps insertion order. Each
// key is written even when its optional is empty, and modelOptions is an array even without
// options, so readers can count on the same shape.
nlohmann::ordered_json provider_descriptor_to_json(const ProviderRuntimeDescriptor& d) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = d.kind;
    out["label"] = d.label;
    out["settingsLabel"] = value_or_null(d.settingsLabel);
    out["settingsDescription"] = value_or_null(d.settingsDescription);
    out["setupLabel"] = value_or_null(d.setupLabel);
    out["setupDescription"] = value_or_null(d.setupDescription);
    out["executionKind"] = provider_execution_kind_text(d.executionKind);
    out["sessionKind"] = provider_session_kind_text(d.sessionKind);
    out["authMode"] = provider_auth_mode_text(d.authMode);
    out["defaultEnabled"] = d.defaultEnabled;
    out["visibleInUi"] = d.visibleInUi;
    out["unavailableText"] = value_or_null(d.unavailableText);
    out["unconfiguredText"] = value_or_null(d.unconfiguredText);
    out["defaultModel"] = value_or_null(d.defaultModel);
    auto options = nlohmann::ordered_json::array();
    for (const auto& o : d.modelOptions) {
        nlohmann::ordered_json option = nlohmann::ordered_json::object();
        option["value"] = o.value;
        option["label"] = o.label;
        options.push_back(std::move(option));
    }
    out["modelOptions"] = std::move(options);
    return out;
}

// Goes through the list, not the index, so table order is kept and repeated kinds appear as often
// as they are listed.
nlohmann::ordered_json provider_descriptors_to_json() {
    auto out = nlohmann::ordered_json::array();
    for (const auto& d : provider_descriptor_list()) out.push_back(provider_descriptor_to_json(d));
    return out;
}

}  // namespace halvo
