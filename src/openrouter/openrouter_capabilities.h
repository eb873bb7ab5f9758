// What an OpenRouter model (optionally pinned to one upstream provider) supports: above all
// whether it can call tools, which the assistant needs to edit notes.
//
// The check asks OpenRouter's public models API twice (the models list, then the model's
// endpoints) and blocks its caller meanwhile. It caches nothing and writes nothing; any thread
// may call it.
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

struct OpenRouterCapabilityCheckRequest {
    std::string model;
    std::optional<std::string> apiKey{};
    std::optional<std::string> providerSlug{};
    std::optional<bool> allowFallbacks{};  // false when absent
};

// Reads the request object: `model` required ("missing field `model`"); the others optional,
// null counting as absent; unknown members ignored; a member given twice fails with
// "duplicate field `{key}`"; a wrong type with "invalid type: {found}, expected {wanted}".
Result<OpenRouterCapabilityCheckRequest> openrouter_check_request_from_json(const JsonNode& node);

struct OpenRouterEndpointInfo {
    std::optional<uint64_t> contextLength;
    std::optional<uint64_t> maxCompletionTokens;
    std::string name;
    std::vector<std::string> supportedParameters;
    std::optional<std::string> tag;
    bool supportsTools = false;
    bool operator==(const OpenRouterEndpointInfo&) const = default;
};

struct OpenRouterCapabilityReport {
    std::string model;
    std::optional<std::string> modelName;
    std::optional<OpenRouterEndpointInfo> provider;
    std::optional<std::string> providerSlug;
    bool supportsTools = false;
    bool supportsToolChoice = false;
    bool supportsStructuredOutput = false;
    bool supportsReasoning = false;
    bool supportsImages = false;
    bool supportsFiles = false;
    bool supportsAudio = false;
    bool supportsVideo = false;
    std::vector<std::string> inputModalities;
    std::vector<std::string> outputModalities;
    std::vector<std::string> supportedParameters;
    std::optional<uint64_t> contextLength;
    std::optional<uint64_t> maxCompletionTokens;
    uint64_t checkedEndpointCount = 0;
    std::string message;
};

// Every member in the report's order; absent values as null.
nlohmann::ordered_json to_json(const OpenRouterCapabilityReport& report);
nlohmann::ordered_json to_json(const OpenRouterEndpointInfo& endpoint);

inline constexpr std::string_view k_openrouter_tools_supported =
    "Tools supported. Halvo can use this model/provider to update notes.";
inline constexpr std::string_view k_openrouter_tools_unsupported =
    "This model/provider does not support tools, so Halvo cannot safely update notes with it.";
inline constexpr std::string_view k_openrouter_provider_not_found = "That OpenRouter provider was not found for this model.";

// The service's address: HALVO_OPENROUTER_BASE_URL when set and not blank (tests point it at a
// local server), else "https://openrouter.ai"; a trailing "/" is dropped.
std::string openrouter_base_url();

// Runs the check against openrouter_base_url() or the given address. Errors:
//   "Enter an OpenRouter model." / "OpenRouter models use provider/model format, for example
//   moonshotai/kimi-k2.6." (before any request);
//   "Could not build OpenRouter URL." (the address is not an http(s) address);
//   the transport error's text; the JSON error of a 2xx body that does not parse;
//   for a status outside 200..299 the body's "/error/message" text when it has one, else
//   "OpenRouter returned {code} {reason}.";
//   "OpenRouter does not list {model}." when the list lacks the model.
Result<OpenRouterCapabilityReport> fetch_openrouter_model_capabilities(const OpenRouterCapabilityCheckRequest& request);
Result<OpenRouterCapabilityReport> fetch_openrouter_model_capabilities(const OpenRouterCapabilityCheckRequest& request,
                                                                       std::string_view base_url);

// The report made from the two answers (exposed for tests of the rules): `model_object` is the
// model's entry of the list, `endpoints_answer` the endpoints response.
OpenRouterCapabilityReport build_openrouter_report(const OpenRouterCapabilityCheckRequest& request,
                                                   std::string_view normalized_model,
                                                   const nlohmann::json& model_object,
                                                   const nlohmann::json& endpoints_answer);

}  // namespace halvo
