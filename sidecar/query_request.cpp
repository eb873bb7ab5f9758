/*
 * Copies the back end's JSON requests into records that do not depend on the JSON afterwards.
 * query_request_from_json reads a whole query and uses provider_settings_from_json and
 * attachment_from_json for the nested parts; the router also calls the settings reader directly to
 * describe providers. A member that is missing or of the wrong type becomes empty, zero, unset or
 * its default. Only an empty runId, or a provider configuration that is neither null nor an
 * object, is an error.
 */
#include "query_request.h"

namespace halvo::sidecar {

namespace {

using nlohmann::json;

std::vector<std::string> text_list(const json& object, const char* key) {
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// A variable whose value is null or a number is left out of the map, not set to an empty text.
std::map<std::string, std::string> text_map(const json& object, const char* key) {
    std::map<std::string, std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return out;
    for (const auto& [name, value] : it->items())
        if (value.is_string()) out[name] = value.get<std::string>();
    return out;
}

// Missing and false stay distinct, so each caller picks its own default: `enabled` falls back to
// true, deterministicExclusive to false, and openrouterAllowFallbacks stays unset.
std::optional<bool> flag_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// 0 also stands for a missing, negative or non-integer count: -5 and 2.5 both give 0. An unsigned
// number too large for int64_t turns negative in the conversion and ends as 0 too.
int64_t count_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    int64_t value = it->get<int64_t>();
    return value < 0 ? 0 : value;
}

// Unlike text_member, this keeps a missing member apart from an empty string.
std::optional<std::string> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Attachment attachment_from_json(const json& value) {
    Attachment out;
    out.absolute_path = text_member(value, "absolutePath");
    out.relative_path = text_member(value, "relativePath");
    out.mime_type = text_member(value, "mimeType");
    out.original_name = text_member(value, "originalName");
    out.extracted_text = optional_text(value, "extractedText");
    auto image = value.find("resolvedProviderImage");
    // The comparison holds only for a flag that is present and true; an unset optional is not
    // equal to true.
    if (image != value.end() && image->is_object() && flag_member(*image, "validForRequestedProvider") == true) {
        std::string path = text_member(*image, "path");
        // The path decides whether there is a native image. Its mime type may still be empty when
        // the path is set.
        if (!path.empty()) {
            out.native_image_path = path;
            out.native_image_mime = text_member(*image, "mime");
        }
    }
    return out;
}

}  // namespace

json origin_of(const json& request) {
    auto it = request.find("origin");
    return it != request.end() && it->is_string() ? *it : json(nullptr);
}

std::string text_member(const json& object, const char* key) {
    // Items of an array reach this unchecked: a history turn that is a plain string or a number
    // gives an empty role here and is then skipped.
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

Result<std::optional<ProviderSettings>> provider_settings_from_json(const json& value) {
    // Null is a success that holds no settings, so a caller must test both the result and the
    // optional inside it, as describe_providers does.
    if (value.is_null()) return std::optional<ProviderSettings>();
    if (!value.is_object()) return Error("invalid providerConfig: not an object");
    ProviderSettings out;
    out.kind = text_member(value, "kind");
    out.api_key = text_member(value, "apiKey");
    out.base_url = text_member(value, "baseUrl");
    out.model = text_member(value, "model");
    out.service_tier = text_member(value, "serviceTier");
    out.openrouter_provider_slug = text_member(value, "openrouterProviderSlug");
    out.openrouter_allow_fallbacks = flag_member(value, "openrouterAllowFallbacks");
    out.command = text_member(value, "command");
    out.args = text_list(value, "args");
    out.env = text_map(value, "env");
    out.auth_env = text_map(value, "authEnv");
    out.enabled = flag_member(value, "enabled").value_or(true);
    return std::optional<ProviderSettings>(std::move(out));
}

Result<QueryRequest> query_request_from_json(const json& request) {
    QueryRequest out;
    out.run_id = text_member(request, "runId");
    // The router registers the run under this id and an abort finds it by the same id, so nothing
    // else is read without it.
    if (out.run_id.empty()) return Error("query without runId");
    out.prompt = text_member(request, "prompt");
    out.user_prompt = text_member(request, "userPrompt");
    out.halvo_session_id = text_member(request, "halvoSessionId");
    out.provider = text_member(request, "provider");
    out.provider_session_id = optional_text(request, "providerSessionId");
    out.notes_dir = text_member(request, "notesDir");
    auto config = request.find("providerConfig");
    // TRY returns from this function on an error, so a malformed configuration fails the whole
    // query. A missing or null one leaves provider_config unset, and the router then goes by
    // `provider`.
    if (config != request.end())
        out.provider_config = TRY(provider_settings_from_json(*config).context("invalid query"));
    if (auto history = request.find("history"); history != request.end() && history->is_array()) {
        for (const auto& turn : *history) {
            std::string role = text_member(turn, "role");
            // Turns with another role, such as "system", are dropped; the rest keep their order.
            if (role != "user" && role != "assistant") continue;
            out.history.push_back({role, text_member(turn, "content")});
        }
    }
    if (auto list = request.find("attachments"); list != request.end() && list->is_array()) {
        // Set before the loop so that an empty list differs from a missing one: [] gives an empty
        // vector, no member gives no value.
        out.attachments.emplace();
        for (const auto& item : *list)
            if (item.is_object()) out.attachments->push_back(attachment_from_json(item));
    }
    if (auto plan = request.find("orchestration"); plan != request.end() && plan->is_object()) {
        out.orchestration.deterministic_exclusive = flag_member(*plan, "deterministicExclusive").value_or(false);
        out.orchestration.max_tool_loops = count_member(*plan, "maxToolLoops");
        out.orchestration.max_tool_result_chars = count_member(*plan, "maxToolResultChars");
    }
    return out;
}

}  // namespace halvo::sidecar
