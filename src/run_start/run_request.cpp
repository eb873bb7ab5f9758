/*
 * Translates the run's C++ structures into the JSON messages sent to the sidecar.
 * build_query_request assembles the whole query from the smaller writers for provider
 * configuration, history and attachments, and adds the resolved policy as the nested
 * `orchestration` object. request_text is the separate last step that turns a finished object into
 * text, and the provider description request uses it too. The writers only read their input and
 * keep no state.
 */
#include "run_start/run_request.h"

#include "core/json_reader.h"
#include "runs/intent_resolution.h"

namespace halvo {

namespace {

using json = nlohmann::json;

// Begins with an explicit array, so no names gives [] where a default json value would give null.
json names_json(const std::vector<std::string_view>& names) {
    json out = json::array();
    for (auto name : names) out.push_back(std::string(name));
    return out;
}

// Optional fields go through value_or_null instead of being left out, so the object has the same
// keys for every candidate.
json write_candidate(const ResolvedProviderImageCandidate& c) {
    return json{{"candidateVersion", c.candidateVersion},
                {"source", c.source},
                {"path", c.path},
                {"relativePath", value_or_null<json>(c.relativePath)},
                {"mime", c.mime},
                {"bytes", c.bytes},
                {"width", value_or_null<json>(c.width)},
                {"height", value_or_null<json>(c.height)},
                {"validatedProvider", c.validatedProvider},
                {"validForRequestedProvider", c.validForRequestedProvider},
                {"optimizationStatus", c.optimizationStatus},
                {"fallbackReason", value_or_null<json>(c.fallbackReason)}};
}

}  // namespace

// Used both for a query's provider and for each resolved launch spec in a describe_providers
// request, so a key changed here changes both messages. `apiKey`, `env` and `authEnv` are copied
// as they stand, which makes the resulting text as sensitive as the configuration itself.
json write_provider_config_json(const ProviderConfig& c) {
    return json{{"kind", c.kind},
                {"apiKey", value_or_null<json>(c.apiKey)},
                {"baseUrl", value_or_null<json>(c.baseUrl)},
                {"model", value_or_null<json>(c.model)},
                {"serviceTier", value_or_null<json>(c.serviceTier)},
                {"openrouterProviderSlug", value_or_null<json>(c.openrouterProviderSlug)},
                {"openrouterAllowFallbacks", value_or_null<json>(c.openrouterAllowFallbacks)},
                {"command", value_or_null<json>(c.command)},
                {"args", value_or_null<json>(c.args)},
                {"env", value_or_null<json>(c.env)},
                {"agentId", value_or_null<json>(c.agentId)},
                {"installMode", value_or_null<json>(c.installMode)},
                {"registryAgentId", value_or_null<json>(c.registryAgentId)},
                {"managedVersion", value_or_null<json>(c.managedVersion)},
                {"managedDistribution", value_or_null<json>(c.managedDistribution)},
                {"terminalAuthSupported", value_or_null<json>(c.terminalAuthSupported)},
                {"authEnvNames", value_or_null<json>(c.authEnvNames)},
                {"authEnv", value_or_null<json>(c.authEnv)},
                {"enabled", c.enabled}};
}

// Turns keep the order of the input, which is the order of the conversation the receiver gets; an
// empty history is [].
json write_history_json(const std::vector<HistoryTurn>& history) {
    json out = json::array();
    for (const auto& turn : history) out.push_back(json{{"content", turn.content}, {"role", turn.role}});
    return out;
}

// Writes the original file and its optimised form side by side under separate keys, so the
// receiver can tell them apart and the original paths are never replaced. The candidate is
// dereferenced only when it is set; otherwise its key holds null.
json write_attachments_json(const std::vector<AttachmentRef>& attachments) {
    json out = json::array();
    for (const auto& a : attachments) {
        out.push_back(json{{"id", a.id},
                           {"absolutePath", a.absolutePath},
                           {"relativePath", a.relativePath},
                           {"mimeType", a.mimeType},
                           {"originalName", a.originalName},
                           {"extractedText", value_or_null<json>(a.extractedText)},
                           {"optimizedAbsolutePath", value_or_null<json>(a.optimizedAbsolutePath)},
                           {"optimizedRelativePath", value_or_null<json>(a.optimizedRelativePath)},
                           {"optimizedMimeType", value_or_null<json>(a.optimizedMimeType)},
                           {"optimizedBytes", value_or_null<json>(a.optimizedBytes)},
                           {"optimizedWidth", value_or_null<json>(a.optimizedWidth)},
                           {"optimizedHeight", value_or_null<json>(a.optimizedHeight)},
                           {"optimizedHash", value_or_null<json>(a.optimizedHash)},
                           {"imageOptimizationStatus", value_or_null<json>(a.imageOptimizationStatus)},
                           {"resolvedProviderImage",
                            a.resolvedProviderImage ? write_candidate(*a.resolvedProviderImage) : json(nullptr)}});
    }
    return out;
}

// Expects a policy that is already resolved: nothing is decided here, the values are only named
// and copied. Enumerations are written as their names, so renaming one changes the message.
json build_query_request(const QueryRequestInput& in) {
    const auto& p = in.policy;
    json orchestration = {
        {"operation", std::string(run_operation_name(p.operation))},
        {"confidence", std::string(intent_confidence_name(p.confidence))},
        {"tier", std::string(resolution_tier_name(p.tier))},
        {"reason", std::string(p.reason)},
        {"retrievalPolicyId", std::string(p.policy_id)},
        {"retrievalMode", std::string(retrieval_mode_name(p.retrieval_mode))},
        {"primaryDomain", std::string(p.primary_domain)},
        {"secondaryDomains", names_json(p.secondary_domains)},
        {"forbiddenDomains", names_json(p.forbidden_domains)},
        {"complexityClass", std::string(complexity_class_name(p.complexity_class))},
        {"deterministicExclusive", p.deterministic_exclusive},
        {"taskQueryKind",
         p.operation == RunOperation::TaskQuery && p.task_query_kind ? std::string(task_query_kind_name(*p.task_query_kind))
                                                                     : std::string()},
        {"historyMaxTurns", p.history_max_turns},
        {"historyMaxChars", p.history_max_chars},
        {"maxToolLoops", p.max_tool_loops},
        {"maxToolResultChars", p.max_tool_result_chars},
    };
    // Absent and empty attachments stay distinct: no list is written as null, a list without
    // entries as []. A missing provider configuration is null as well, while the history is an
    // array in either case. `orchestration` is moved in and must not be read after this.
    return json{{"type", "query"},
                {"prompt", in.prompt},
                {"userPrompt", in.user_prompt},
                {"halvoSessionId", in.halvo_session_id},
                {"runId", in.run_id},
                {"provider", in.provider},
                {"providerSessionId", value_or_null<json>(in.provider_session_id)},
                {"notesDir", in.notes_dir},
                {"providerConfig", in.provider_config ? write_provider_config_json(*in.provider_config) : json(nullptr)},
                {"history", write_history_json(in.history)},
                {"attachments", in.attachments ? write_attachments_json(*in.attachments) : json(nullptr)},
                {"compactAssistantReplies", in.compact_assistant_replies},
                {"orchestration", std::move(orchestration)}};
}

// Keys come out sorted and the dump has no indentation, so equal requests give equal text on a
// single line; line breaks inside a prompt are escaped as \n.
std::string request_text(const json& request) {
    std::string out;
    out.reserve(128);
    out += request.dump(-1, ' ', false, json::error_handler_t::replace);
    return out;
}

}  // namespace halvo
