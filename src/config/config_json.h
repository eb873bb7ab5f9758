// JSON form of the configuration record: lenient reading, strict ordered writing.
//
// Reading: the value must be the record's object; unknown keys are skipped at any depth; a key
// given twice in one object, a missing required key, a wrong JSON type (null included, except for
// optional fields, where null means absent), a number that is negative or too wide and an unknown
// enumeration text each refuse the whole record with one message:
//   "missing field `notesDir`", "duplicate field `dbPath`",
//   "invalid type: null, expected struct ProviderConfig",
//   "unknown variant `X`, expected one of `preserve_existing`, `halvo_managed`",
//   "invalid value: integer `-1`, expected u64".
// Reading from text appends " at line L column C" (the place where the problem was found) to
// every message, and refuses text after the value ("trailing characters at line ...") and
// malformed JSON with the parser's message. Reading an already parsed value (a command argument)
// gives the same messages without the suffix.
//
// Writing: members in field order; absent optional fields are written as null except the ones
// left out when absent (`serviceTier`, `openrouterProviderSlug`, `openrouterAllowFallbacks`,
// `terminalAuthSupported`, `authEnvNames`, `authEnv`, `customThemeColors`,
// `lastSeenChangelogVersion`, the optional `telegram` fields and the three optional `analytics`
// texts). Text maps are written in ascending key order.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/halvo_config.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

// The file's text (exactly one JSON value, then only white space).
Result<HalvoConfig> halvo_config_from_text(std::string_view text);
// A parsed value; positions, when the node has them, are appended to messages.
Result<HalvoConfig> halvo_config_from_node(const JsonNode& node);
// A command argument.
Result<HalvoConfig> halvo_config_from_json(const nlohmann::json& value);

// Single nested records, for commands that take them as arguments.
Result<ProviderConfig> provider_config_from_json(const nlohmann::json& value);
Result<std::vector<ProviderConfig>> provider_configs_from_json(const nlohmann::json& value);
Result<ProviderConfig> provider_config_from_node(const JsonNode& node);

nlohmann::ordered_json to_json(const HalvoConfig& config);
nlohmann::ordered_json to_json(const EmbeddingConfig& embedding);
nlohmann::ordered_json to_json(const ProviderConfig& provider);
nlohmann::ordered_json to_json(const UiPreferences& ui);
nlohmann::ordered_json to_json(const VaultLayoutPreference& preference);
nlohmann::ordered_json to_json(const TelegramIntegrationConfig& telegram);
nlohmann::ordered_json to_json(const AnalyticsConfig& analytics);

// The file form: two blanks per level, no line feed after the closing brace.
std::string write_config_pretty(const HalvoConfig& config);
// The command-answer form: the same members without white space.
std::string write_config_compact(const HalvoConfig& config);

}  // namespace halvo
