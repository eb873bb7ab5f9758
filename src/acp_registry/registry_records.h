// The records of the public ACP agent registry document and of its local copy, with their strict
// readers and the writer of the copy.
//
// Reading rules (every record): keys a record does not define are ignored; a defined key given
// twice, a missing required key, or a value of the wrong JSON type makes the whole document
// invalid; null stands for an absent value only for the optional texts and for `binary`, `npx`
// and `uvx`. In the `binary` and `env` maps a repeated key keeps its last value.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

using RegistryTextMap = std::map<std::string, std::string>;

struct BinaryDistribution {
    std::string archive;  // address of the archive
    std::string cmd;      // the command, relative to the unpacked archive
    std::vector<std::string> args;
    RegistryTextMap env;
    bool operator==(const BinaryDistribution&) const = default;
};

struct PackageDistribution {
    std::string package;  // handed to the package runner
    std::vector<std::string> args;
    RegistryTextMap env;
    bool operator==(const PackageDistribution&) const = default;
};

struct RegistryDistribution {
    // By platform key; none: no binary distribution (an empty map is one for no platform).
    std::optional<std::map<std::string, BinaryDistribution>> binary;
    std::optional<PackageDistribution> npx;
    std::optional<PackageDistribution> uvx;
    bool operator==(const RegistryDistribution&) const = default;
};

struct RegistryAgent {
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    std::optional<std::string> repository;
    std::optional<std::string> website;
    std::optional<std::string> icon;
    RegistryDistribution distribution;
    bool operator==(const RegistryAgent&) const = default;
};

struct RegistryResponse {
    std::string version;
    std::vector<RegistryAgent> agents;
};

struct RegistryCache {
    std::string version;
    std::string fetchedAt;  // RFC 3339, UTC, written with +00:00
    std::vector<RegistryAgent> agents;
    bool operator==(const RegistryCache&) const = default;
};

// Errors name the problem the way the record readers of the project do: "missing field `id`",
// "duplicate field `name`", "invalid type: null, expected a string", each with the place in the
// text (" at line L column C") when it is known.
Result<RegistryAgent> registry_agent_from_json(const JsonNode& node);
Result<RegistryResponse> registry_response_from_json(const JsonNode& node);
Result<RegistryCache> registry_cache_from_json(const JsonNode& node);

// The text must be exactly one JSON value followed only by white space.
Result<RegistryResponse> registry_response_from_text(std::string_view text);
Result<RegistryCache> registry_cache_from_text(std::string_view text);

// The cache file's text: members in declared order, every optional written (null when absent),
// `args` and `env` always written, two-space indentation, no line feed at the end.
std::string registry_cache_to_text(const RegistryCache& cache);

}  // namespace halvo
