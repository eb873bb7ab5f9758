/*
 * Converts registry documents between JSON text and record structs. Reading parses the text into a
 * JsonNode tree, then each function checks that its node is an object and picks out its fields;
 * the first bad field ends the whole read through TRY. The fetched document and the cache share
 * agent_list, so agents follow the same rules from either source. Writing builds an ordered_json,
 * which keeps keys in the order they are added, and stores a missing distribution kind as null,
 * which the readers take as missing.
 */
#include "acp_registry/registry_records.h"

#include "acp_registry/strict_fields.h"
#include "core/json_reader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvo {

namespace {

using Node = JsonNode;
using namespace strict_fields;

// Fields are read in a fixed order, so when several are bad the error names the first one in this
// order.
Result<BinaryDistribution> binary_from_json(const Node& node) {
    TRY(expect_object(node, "BinaryDistribution"));
    BinaryDistribution out;
    out.archive = TRY(required_text(node, "archive"));
    out.cmd = TRY(required_text(node, "cmd"));
    out.args = TRY(text_list(node, "args"));
    out.env = TRY(text_map(node, "env"));
    return out;
}

Result<PackageDistribution> package_from_json(const Node& node) {
    TRY(expect_object(node, "PackageDistribution"));
    PackageDistribution out;
    out.package = TRY(required_text(node, "package"));
    out.args = TRY(text_list(node, "args"));
    out.env = TRY(text_map(node, "env"));
    return out;
}

// A missing key and an explicit null both give none; any other value must be a valid package, or
// the read fails.
Result<std::optional<PackageDistribution>> optional_package(const Node& object, std::string_view key) {
    const Node* node = TRY(member(object, key));
    if (!node || node->is_null()) return std::optional<PackageDistribution>();
    return std::optional<PackageDistribution>(TRY(package_from_json(*node)));
}

Result<RegistryDistribution> distribution_from_json(const Node& node) {
    TRY(expect_object(node, "RegistryDistribution"));
    RegistryDistribution out;
    if (const Node* binary = TRY(member(node, "binary")); binary && !binary->is_null()) {
        if (!binary->is_object())
            return at(fmt::format("invalid type: {}, expected a map", binary->describe()), binary->end);
        std::map<std::string, BinaryDistribution> platforms;
        // A bad entry for any platform fails the whole document, even if it is not the platform in
        // use. Assigning through operator[] means a repeated key keeps its last value.
        for (const auto& m : binary->members) platforms[m.key] = TRY(binary_from_json(*m.value));
        // An empty object gives a present but empty map, distinct from null, and agent_json writes
        // it back as an empty object.
        out.binary = std::move(platforms);
    }
    out.npx = TRY(optional_package(node, "npx"));
    out.uvx = TRY(optional_package(node, "uvx"));
    return out;
}

Result<std::vector<RegistryAgent>> agent_list(const Node& object) {
    const Node* node = TRY(member(object, "agents"));
    std::vector<RegistryAgent> out;
    // A missing "agents" key means an empty list, but a null one is not an array and is refused
    // below.
    if (!node) return out;
    if (node->kind != Node::Kind::Array)
        return at(fmt::format("invalid type: {}, expected a sequence", node->describe()), node->end);
    out.reserve(node->elements.size());
    // One invalid agent fails the whole list; none is skipped.
    for (const auto& element : node->elements) out.push_back(TRY(registry_agent_from_json(element)));
    return out;
}

nlohmann::ordered_json text_map_json(const RegistryTextMap& map) {
    // Started as an object because a default ordered_json is null, which is what an empty map
    // would otherwise be written as.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

nlohmann::ordered_json package_json(const std::optional<PackageDistribution>& package) {
    // Becomes JSON null, which optional_package reads back as none.
    if (!package) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["package"] = package->package;
    out["args"] = package->args;
    out["env"] = text_map_json(package->env);
    return out;
}

// Mirrors registry_agent_from_json: a key renamed or dropped here must change there too, or the
// cache no longer reads back as it was written.
nlohmann::ordered_json agent_json(const RegistryAgent& agent) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = agent.id;
    out["name"] = agent.name;
    out["version"] = agent.version;
    out["description"] = agent.description;
    out["repository"] = value_or_null(agent.repository);
    out["website"] = value_or_null(agent.website);
    out["icon"] = value_or_null(agent.icon);
    nlohmann::ordered_json distribution = nlohmann::ordered_json::object();
    if (agent.distribution.binary) {
        nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
        for (const auto& [key, binary] : *agent.distribution.binary) {
            nlohmann::ordered_json entry = nlohmann::ordered_json::object();
            entry["archive"] = binary.archive;
            entry["cmd"] = binary.cmd;
            entry["args"] = binary.args;
            entry["env"] = text_map_json(binary.env);
            platforms[key] = std::move(entry);
        }
        distribution["binary"] = std::move(platforms);
    } else {
        distribution["binary"] = nullptr;
    }
    distribution["npx"] = package_json(agent.distribution.npx);
    distribution["uvx"] = package_json(agent.distribution.uvx);
    out["distribution"] = std::move(distribution);
    return out;
}

}  // namespace

Result<RegistryAgent> registry_agent_from_json(const JsonNode& node) {
    TRY(expect_object(node, "RegistryAgent"));
    RegistryAgent out;
    out.id = TRY(required_text(node, "id"));
    out.name = TRY(required_text(node, "name"));
    out.version = TRY(required_text(node, "version"));
    out.description = TRY(required_text(node, "description"));
    out.repository = TRY(optional_text(node, "repository"));
    out.website = TRY(optional_text(node, "website"));
    out.icon = TRY(optional_text(node, "icon"));
    // Without this key the agent keeps an empty distribution and is still listed. When the key is
    // present, its value has to pass expect_object.
    if (const Node* distribution = TRY(member(node, "distribution")))
        out.distribution = TRY(distribution_from_json(*distribution));
    return out;
}

Result<RegistryResponse> registry_response_from_json(const JsonNode& node) {
    TRY(expect_object(node, "RegistryResponse"));
    RegistryResponse out;
    out.version = TRY(required_text(node, "version"));
    out.agents = TRY(agent_list(node));
    return out;
}

// Like the fetched document but with fetchedAt, which is kept as plain text: a malformed stamp
// passes here and is judged only when the cache's age is checked.
Result<RegistryCache> registry_cache_from_json(const JsonNode& node) {
    TRY(expect_object(node, "RegistryCache"));
    RegistryCache out;
    out.version = TRY(required_text(node, "version"));
    out.fetchedAt = TRY(required_text(node, "fetchedAt"));
    out.agents = TRY(agent_list(node));
    return out;
}

Result<RegistryResponse> registry_response_from_text(std::string_view text) {
    auto node = TRY(parse_json_text(text));
    return registry_response_from_json(node);
}

Result<RegistryCache> registry_cache_from_text(std::string_view text) {
    auto node = TRY(parse_json_text(text));
    return registry_cache_from_json(node);
}

// The inverse of registry_cache_from_text.
std::string registry_cache_to_text(const RegistryCache& cache) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = cache.version;
    out["fetchedAt"] = cache.fetchedAt;
    // Must start as an array: with no agents a default value would be written as null, and
    // agent_list would refuse the cache on the next read.
    nlohmann::ordered_json agents = nlohmann::ordered_json::array();
    for (const auto& agent : cache.agents) agents.push_back(agent_json(agent));
    out["agents"] = std::move(agents);
    return dump_pretty(out);
}

}  // namespace halvo
