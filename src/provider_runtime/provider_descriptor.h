// The built-in table of provider runtime descriptors: one entry per provider kind, saying how the
// kind runs, who owns its session, how it authenticates and what the pages show for it.
//
// The table is embedded JSON, turned into records once on first use and then only read: every
// function here may be called from any thread without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

enum class ProviderExecutionKind : uint8_t { RawApi, AgentRuntime };
enum class ProviderSessionKind : uint8_t { HalvoManaged, AdapterManaged, ProviderNative };
enum class ProviderAuthMode : uint8_t { Config, External, InApp, None };

// "raw_api", "agent_runtime" / "halvo_managed", "adapter_managed", "provider_native" /
// "config", "external", "in_app", "none".
std::string_view provider_execution_kind_text(ProviderExecutionKind value);
std::string_view provider_session_kind_text(ProviderSessionKind value);
std::string_view provider_auth_mode_text(ProviderAuthMode value);

// Exact, case-sensitive match of the texts above. Any other text fails with
// "unknown variant `{text}`, expected one of `a`, `b`, ..." (accepted texts in declared order).
Result<ProviderExecutionKind> parse_provider_execution_kind(std::string_view text);
Result<ProviderSessionKind> parse_provider_session_kind(std::string_view text);
Result<ProviderAuthMode> parse_provider_auth_mode(std::string_view text);

struct ProviderModelOption {
    std::string value;
    std::string label;
    bool operator==(const ProviderModelOption&) const = default;
};

struct ProviderRuntimeDescriptor {
    std::string kind;
    std::string label;
    std::optional<std::string> settingsLabel;
    std::optional<std::string> settingsDescription;
    std::optional<std::string> setupLabel;
    std::optional<std::string> setupDescription;
    ProviderExecutionKind executionKind = ProviderExecutionKind::RawApi;
    ProviderSessionKind sessionKind = ProviderSessionKind::HalvoManaged;
    ProviderAuthMode authMode = ProviderAuthMode::None;
    bool defaultEnabled = false;
    bool visibleInUi = true;
    std::optional<std::string> unavailableText;
    std::optional<std::string> unconfiguredText;
    std::optional<std::string> defaultModel;
    std::vector<ProviderModelOption> modelOptions;
    bool operator==(const ProviderRuntimeDescriptor&) const = default;
};

// The embedded table as JSON text (an array of objects, camelCase keys).
std::string_view embedded_provider_descriptor_json();

// Reads descriptors from JSON text: an array of descriptor objects. Unknown keys are ignored;
// `kind`, `label`, `executionKind`, `sessionKind` and `authMode` are required; the other fields
// take their defaults. Errors name the first problem (missing field, invalid type, unknown variant).
Result<std::vector<ProviderRuntimeDescriptor>> read_provider_descriptors(std::string_view json_text);

// Parses the embedded table. A table that does not parse is a defect of the program: the process
// stops with "provider descriptors must parse".
std::vector<ProviderRuntimeDescriptor> load_provider_descriptors();

// The table in its order, parsed on first use; the reference lives until the process ends.
const std::vector<ProviderRuntimeDescriptor>& provider_descriptor_list();

// The descriptor of exactly this kind (byte comparison), or null when the table has none. The
// pointer stays valid until the process ends.
const ProviderRuntimeDescriptor* find_provider_descriptor(std::string_view kind);

ProviderRuntimeDescriptor clone_provider_descriptor(const ProviderRuntimeDescriptor& descriptor);

// The form handed to the pages: all fifteen keys in field order, absent texts as null, the
// enumerations as their texts, `modelOptions` as [{value, label}].
nlohmann::ordered_json provider_descriptor_to_json(const ProviderRuntimeDescriptor& descriptor);
// The whole table in its order (callers dump it compactly).
nlohmann::ordered_json provider_descriptors_to_json();

}  // namespace halvo
