// The request bodies the back end sends, read into plain records. Readers are lenient where the
// back end may leave a value null and strict only where a run cannot go on without it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo::sidecar {

// How to start a provider, as the back end resolved it. `apiKey` and `authEnv` are
// secrets: they go to the provider they belong to and nowhere else.
struct ProviderSettings {
    std::string kind;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::string service_tier;
    std::string openrouter_provider_slug;
    std::optional<bool> openrouter_allow_fallbacks;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> auth_env;
    bool enabled = true;
};

struct HistoryTurn {
    std::string role;  // "user" or "assistant"
    std::string content;
};

struct Attachment {
    std::string absolute_path;
    std::string relative_path;
    std::string mime_type;
    std::string original_name;
    std::optional<std::string> extracted_text;
    // The image to send natively, when the back end found one valid for this provider.
    std::optional<std::string> native_image_path;
    std::string native_image_mime;
};

struct Orchestration {
    bool deterministic_exclusive = false;
    int64_t max_tool_loops = 0;
    int64_t max_tool_result_chars = 0;
};

struct QueryRequest {
    std::string run_id;
    std::string prompt;
    std::string user_prompt;
    std::string halvo_session_id;
    std::string provider;
    std::optional<std::string> provider_session_id;
    std::string notes_dir;
    std::optional<ProviderSettings> provider_config;
    std::vector<HistoryTurn> history;
    std::optional<std::vector<Attachment>> attachments;
    Orchestration orchestration;
};

// Errors: "query without runId", "invalid query: {detail}".
Result<QueryRequest> query_request_from_json(const nlohmann::json& request);

// A provider configuration object, or none for null. Errors: "invalid providerConfig: {detail}".
Result<std::optional<ProviderSettings>> provider_settings_from_json(const nlohmann::json& value);

// The request's "origin" when it is a string, else null; every answer to the request carries it back.
nlohmann::json origin_of(const nlohmann::json& request);

// The member as text when it is a string, else empty.
std::string text_member(const nlohmann::json& object, const char* key);

}  // namespace halvo::sidecar
