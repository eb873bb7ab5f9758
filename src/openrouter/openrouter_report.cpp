// The rules that turn OpenRouter's answers into a capability report, and the JSON forms.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/json_reader.h"
#include "openrouter/openrouter_capabilities.h"

namespace halvo {

namespace {

using json = nlohmann::json;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// A key of an object, or a path of keys when it begins with "/" ("/provider/name"); null when
// any step is absent or not an object.
const json* member(const json& object, std::string_view key) {
    // The pointer goes down one object per step. For "/provider/name" the first step is "provider"
    // (the slash is at 8 in "provider/name"), then "name", which has no slash left and is
    // returned.
    const json* at = &object;
    std::string_view rest = key.starts_with('/') ? key.substr(1) : key;
    for (;;) {
        // Only a key with a leading "/" is split, so a plain key that contains a slash is looked
        // up whole.
        size_t slash = key.starts_with('/') ? rest.find('/') : std::string_view::npos;
        std::string step(rest.substr(0, slash));
        if (!at->is_object()) return nullptr;
        auto it = at->find(step);
        if (it == at->end()) return nullptr;
        at = &*it;
        if (slash == std::string_view::npos) return at;
        rest.remove_prefix(slash + 1);
    }
}

// A text counts when it is a string that is not blank; the trimmed text is kept.
std::optional<std::string> read_text(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    auto trimmed = trim_ascii_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A number counts when it is a non-negative integer, or a string of decimal digits (a leading
// "+" allowed) that fits 64 bits.
std::optional<uint64_t> read_number(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    // Reached for numbers held as signed. A fraction such as 8192.0 is neither an integer nor a
    // string and ends as nullopt below.
    if (value->is_number_integer()) {
        auto n = value->get<int64_t>();
        return n >= 0 ? std::optional<uint64_t>(uint64_t(n)) : std::nullopt;
    }
    if (!value->is_string()) return std::nullopt;
    // The text is not trimmed, so " 8192" is refused at its blank, and a lone "+" is refused as
    // empty.
    std::string_view digits = value->get_ref<const std::string&>();
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t out = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        // Tested before the multiplication, which would wrap silently. With out at
        // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the limit
        // to 1844674407370955160 and is refused.
        if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
        out = out * 10 + digit;
    }
    return out;
}

// String elements of an array, trimmed and lower-cased, blanks dropped, order and repeats kept.
std::vector<std::string> read_text_list(const json* value) {
    std::vector<std::string> out;
    if (!value || !value->is_array()) return out;
    for (const auto& element : *value) {
        if (!element.is_string()) continue;
        auto trimmed = trim_ascii_white_space(element.get_ref<const std::string&>());
        if (!trimmed.empty()) out.push_back(ascii_lower(trimmed));
    }
    return out;
}

// Keys are tried in array order, so earlier spellings win; a value that is blank or not a string
// does not stop the search.
template <size_t N>
std::optional<std::string> first_text(const json& object, const std::array<std::string_view, N>& keys) {
    for (auto key : keys)
        if (auto text = read_text(member(object, key))) return text;
    return std::nullopt;
}

// Same order rule as first_text, but 0 counts as found: {"context_length": 0, "context": 8192}
// gives 0.
template <size_t N>
std::optional<uint64_t> first_number(const json& object, const std::array<std::string_view, N>& keys) {
    for (auto key : keys)
        if (auto number = read_number(member(object, key))) return number;
    return std::nullopt;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// An element that is not an object still becomes an endpoint with only the placeholder name set,
// so read_endpoints returns one entry per array element.
OpenRouterEndpointInfo read_endpoint(const json& value) {
    OpenRouterEndpointInfo endpoint;
    endpoint.name = "OpenRouter provider";
    if (!value.is_object()) return endpoint;
    endpoint.contextLength = first_number(value, std::array<std::string_view, 3>{"context_length", "contextLength", "context"});
    endpoint.maxCompletionTokens = first_number(
        value, std::array<std::string_view, 4>{"max_completion_tokens", "maxCompletionTokens", "max_output", "maxOutput"});
    // The "provider" value may be an object or a string. For a string the path "/provider/name"
    // fails at its second step, and the plain key at the end takes the text.
    if (auto name = first_text(value, std::array<std::string_view, 4>{"name", "provider_name", "/provider/name", "provider"}))
        endpoint.name = *name;
    endpoint.supportedParameters = read_text_list(member(value, "supported_parameters"));
    endpoint.tag = first_text(value, std::array<std::string_view, 5>{"tag", "provider_tag", "/provider/tag", "slug", "/provider/slug"});
    // The list is already lower-cased, so "Tools" in the answer counts too.
    endpoint.supportsTools = contains(endpoint.supportedParameters, "tools");
    return endpoint;
}

// Accepts three shapes in this order: an "endpoints" array inside a "data" object, a "data" array,
// a top-level "endpoints" array. The first array found is taken even when it is empty; with none
// the result is empty.
std::vector<OpenRouterEndpointInfo> read_endpoints(const json& answer) {
    const json* list = nullptr;
    if (answer.is_object()) {
        const json* data = member(answer, "data");
        if (data && data->is_object()) {
            const json* nested = member(*data, "endpoints");
            if (nested && nested->is_array()) list = nested;
        }
        if (!list && data && data->is_array()) list = data;
        if (!list) {
            const json* top = member(answer, "endpoints");
            if (top && top->is_array()) list = top;
        }
    }
    std::vector<OpenRouterEndpointInfo> out;
    if (!list) return out;
    for (const auto& element : *list) out.push_back(read_endpoint(element));
    return out;
}

// The slug may be the tag or the display name; an endpoint without a tag can match by name only.
bool matches_slug(const OpenRouterEndpointInfo& endpoint, std::string_view slug) {
    return (endpoint.tag && equal_ignoring_ascii_case(*endpoint.tag, slug)) || equal_ignoring_ascii_case(endpoint.name, slug);
}

// The member pointer lets one loop serve both limits. Endpoints without a value are skipped, and
// nullopt comes back only when none has one.
std::optional<uint64_t> largest(const std::vector<OpenRouterEndpointInfo>& endpoints,
                                std::optional<uint64_t> OpenRouterEndpointInfo::*field) {
    std::optional<uint64_t> out;
    for (const auto& endpoint : endpoints)
        if (endpoint.*field && (!out || *(endpoint.*field) > *out)) out = endpoint.*field;
    return out;
}


}  // namespace

// Settles the candidate endpoints first, because the merged parameters, the fallback limits, the
// tools verdict and the endpoint count are all taken from that one list.
OpenRouterCapabilityReport build_openrouter_report(const OpenRouterCapabilityCheckRequest& request,
                                                   std::string_view normalized_model, const json& model_object,
                                                   const json& endpoints_answer) {
    OpenRouterCapabilityReport report;
    report.model = std::string(normalized_model);
    report.modelName = read_text(member(model_object, "name"));
    // A blank slug is left unset, which makes the rest behave as if no provider had been asked
    // for.
    if (request.providerSlug) {
        auto slug = trim_ascii_white_space(*request.providerSlug);
        if (!slug.empty()) report.providerSlug = std::string(slug);
    }
    const bool allow_fallbacks = request.allowFallbacks.value_or(false);

    auto endpoints = read_endpoints(endpoints_answer);
    std::optional<OpenRouterEndpointInfo> pinned;
    std::vector<OpenRouterEndpointInfo> candidates;
    // Without a slug all endpoints are candidates. With a slug and no fallbacks only the pinned
    // endpoint is, or none when nothing matches.
    if (report.providerSlug) {
        for (const auto& endpoint : endpoints)
            if (matches_slug(endpoint, *report.providerSlug)) {
                pinned = endpoint;
                break;
            }
        if (allow_fallbacks) {
            for (const auto& endpoint : endpoints) {
                // The pinned endpoint is a copy, so it is recognised by name and tag. It stays a
                // candidate even without tool support, while the others must support tools.
                bool is_pinned = pinned && endpoint.name == pinned->name && endpoint.tag == pinned->tag;
                if (is_pinned || endpoint.supportsTools) candidates.push_back(endpoint);
            }
        } else if (pinned) {
            candidates.push_back(*pinned);
        }
    } else {
        candidates = endpoints;
    }
    // A pinned endpoint is reported whether or not it supports tools; otherwise the first
    // candidate with tools is, in the order of the answer.
    if (pinned) {
        report.provider = pinned;
    } else {
        for (const auto& candidate : candidates)
            if (candidate.supportsTools) {
                report.provider = candidate;
                break;
            }
    }

    std::vector<std::string> parameters = read_text_list(member(model_object, "supported_parameters"));
    for (const auto& candidate : candidates)
        parameters.insert(parameters.end(), candidate.supportedParameters.begin(), candidate.supportedParameters.end());
    // std::unique drops only neighbouring repeats, so the sort must come first. A model with
    // "tools", "reasoning" and an endpoint with "tools" end as "reasoning", "tools".
    std::sort(parameters.begin(), parameters.end());
    parameters.erase(std::unique(parameters.begin(), parameters.end()), parameters.end());
    report.supportedParameters = parameters;
    report.supportsToolChoice = contains(parameters, "tool_choice");
    report.supportsStructuredOutput = contains(parameters, "structured_outputs") || contains(parameters, "response_format");
    report.supportsReasoning = contains(parameters, "reasoning");

    // Modalities come from the model alone; endpoints have no say in the image, file, audio and
    // video flags.
    const json* architecture = member(model_object, "architecture");
    if (architecture) {
        report.inputModalities = read_text_list(member(*architecture, "input_modalities"));
        report.outputModalities = read_text_list(member(*architecture, "output_modalities"));
    }
    report.supportsImages = contains(report.inputModalities, "image");
    report.supportsFiles = contains(report.inputModalities, "file");
    report.supportsAudio = contains(report.inputModalities, "audio");
    report.supportsVideo = contains(report.inputModalities, "video");

    // The model's own figure wins even when an endpoint's is larger; the candidates' maximum is
    // used only when the model gives no readable number.
    report.contextLength = read_number(member(model_object, "context_length"));
    if (!report.contextLength) report.contextLength = largest(candidates, &OpenRouterEndpointInfo::contextLength);
    report.maxCompletionTokens = read_number(member(model_object, "max_completion_tokens"));
    if (!report.maxCompletionTokens)
        report.maxCompletionTokens = largest(candidates, &OpenRouterEndpointInfo::maxCompletionTokens);

    // Candidates decide when there are any: a model that lists "tools" still gets false if no
    // candidate does. With no candidates, parameters holds just the model's own list, and that
    // decides.
    bool tools = candidates.empty()
                     ? contains(parameters, "tools")
                     : std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.supportsTools; });
    // An unmatched slug outranks the tools result, so fallback candidates that support tools do
    // not make supportsTools true.
    if (report.providerSlug && !pinned) {
        report.supportsTools = false;
        report.message = k_openrouter_provider_not_found;
    } else {
        report.supportsTools = tools;
        report.message = tools ? k_openrouter_tools_supported : k_openrouter_tools_unsupported;
    }
    report.checkedEndpointCount = candidates.size();
    return report;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output. Keys are written even when their value is unset.
nlohmann::ordered_json to_json(const OpenRouterEndpointInfo& endpoint) {
    nlohmann::ordered_json out;
    out["name"] = endpoint.name;
    out["tag"] = value_or_null<json>(endpoint.tag);
    out["supportsTools"] = endpoint.supportsTools;
    out["supportedParameters"] = endpoint.supportedParameters;
    out["contextLength"] = value_or_null<json>(endpoint.contextLength);
    out["maxCompletionTokens"] = value_or_null<json>(endpoint.maxCompletionTokens);
    return out;
}

nlohmann::ordered_json to_json(const OpenRouterCapabilityReport& report) {
    nlohmann::ordered_json out;
    out["model"] = report.model;
    out["modelName"] = value_or_null<json>(report.modelName);
    // Both branches of the conditional need the same type, hence the explicit ordered_json null.
    out["provider"] = report.provider ? to_json(*report.provider) : nlohmann::ordered_json(nullptr);
    out["providerSlug"] = value_or_null<json>(report.providerSlug);
    out["supportsTools"] = report.supportsTools;
    out["supportsToolChoice"] = report.supportsToolChoice;
    out["supportsStructuredOutput"] = report.supportsStructuredOutput;
    out["supportsReasoning"] = report.supportsReasoning;
    out["supportsImages"] = report.supportsImages;
    out["supportsFiles"] = report.supportsFiles;
    out["supportsAudio"] = report.supportsAudio;
    out["supportsVideo"] = report.supportsVideo;
    out["inputModalities"] = report.inputModalities;
    out["outputModalities"] = report.outputModalities;
    out["supportedParameters"] = report.supportedParameters;
    out["contextLength"] = value_or_null<json>(report.contextLength);
    out["maxCompletionTokens"] = value_or_null<json>(report.maxCompletionTokens);
    out["checkedEndpointCount"] = report.checkedEndpointCount;
    out["message"] = report.message;
    return out;
}

// Takes the members in document order and returns at the first error; a missing model is reported
// only once all members have passed.
Result<OpenRouterCapabilityCheckRequest> openrouter_check_request_from_json(const JsonNode& node) {
    auto invalid = [](const JsonNode& value, std::string_view wanted) {
        return Error(fmt::format("invalid type: {}, expected {}{}", value.describe(), wanted, value.end.suffix()));
    };
    if (!node.is_object()) return invalid(node, "struct OpenRouterCapabilityCheckRequest");
    OpenRouterCapabilityCheckRequest out;
    bool seen[4] = {false, false, false, false};
    // A key's index here is its field number: seen and the tests on i below depend on this order.
    static constexpr std::string_view keys[4] = {"model", "apiKey", "providerSlug", "allowFallbacks"};
    for (const auto& m : node.members) {
        size_t i = 0;
        while (i < 4 && keys[i] != m.key) ++i;
        // Unknown keys are skipped before the duplicate test, so they may repeat.
        if (i == 4) continue;
        if (seen[i]) return Error(fmt::format("duplicate field `{}`{}", m.key, m.key_position.suffix()));
        // Marked before the value is looked at, so {"apiKey": null, "apiKey": "k"} is a duplicate.
        seen[i] = true;
        const JsonNode& value = *m.value;
        // The model is handled ahead of the null test: null is a type error for it but leaves the
        // other three fields unset.
        if (i == 0) {
            if (!value.is_string()) return invalid(value, "a string");
            out.model = value.text;
        } else if (value.is_null()) {
            continue;
        } else if (i == 3) {
            if (value.kind != JsonNode::Kind::Boolean) return invalid(value, "a boolean");
            out.allowFallbacks = value.boolean;
        } else {
            if (!value.is_string()) return invalid(value, "a string");
            (i == 1 ? out.apiKey : out.providerSlug) = value.text;
        }
    }
    if (!seen[0]) return Error(fmt::format("missing field `model`{}", node.end.suffix()));
    return out;
}

}  // namespace halvo
