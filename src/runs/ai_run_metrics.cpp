/*
 * Reads the measurements of a run from parsed JSON and writes them out as a flat object of
 * properties. The table k_counters drives both directions: its order is the positional layout
 * accepted as an array and the order of the output, and each entry ties a JSON key, an output name
 * and a struct member together. endpointKind, the one text value, sits outside the table and is
 * read on its own.
 */
#include "runs/ai_run_metrics.h"

#include <array>
#include <set>

#include <fmt/format.h>

namespace halvo {

namespace {

using Counter = std::optional<uint64_t> AiRunMetrics::*;

struct CounterField {
    std::string_view key;
    std::string_view property;
    // Pointer to the struct member, so one loop can fill or read the counters without naming them.
    Counter member;
};

// A new counter needs an entry here and a larger array size, and it also lengthens the accepted
// array form, whose error text states 24 as a literal.
constexpr std::array<CounterField, 23> k_counters{{
    {"totalMs", "total_ms", &AiRunMetrics::totalMs},
    {"providerMs", "provider_ms", &AiRunMetrics::providerMs},
    {"contextPrepMs", "context_prep_ms", &AiRunMetrics::contextPrepMs},
    {"httpRequestCount", "http_request_count", &AiRunMetrics::httpRequestCount},
    {"httpTotalMs", "http_total_ms", &AiRunMetrics::httpTotalMs},
    {"httpMaxMs", "http_max_ms", &AiRunMetrics::httpMaxMs},
    {"httpHeaderTotalMs", "http_header_total_ms", &AiRunMetrics::httpHeaderTotalMs},
    {"httpHeaderMaxMs", "http_header_max_ms", &AiRunMetrics::httpHeaderMaxMs},
    {"httpBodyTotalMs", "http_body_total_ms", &AiRunMetrics::httpBodyTotalMs},
    {"httpBodyMaxMs", "http_body_max_ms", &AiRunMetrics::httpBodyMaxMs},
    {"toolLoopCount", "tool_loop_count", &AiRunMetrics::toolLoopCount},
    {"toolCallCount", "tool_call_count", &AiRunMetrics::toolCallCount},
    {"toolExecTotalMs", "tool_exec_total_ms", &AiRunMetrics::toolExecTotalMs},
    {"toolExecMaxMs", "tool_exec_max_ms", &AiRunMetrics::toolExecMaxMs},
    {"promptChars", "prompt_chars", &AiRunMetrics::promptChars},
    {"historyTurns", "history_turns", &AiRunMetrics::historyTurns},
    {"historyChars", "history_chars", &AiRunMetrics::historyChars},
    {"notesFileCount", "notes_file_count", &AiRunMetrics::notesFileCount},
    {"attachmentCount", "attachment_count", &AiRunMetrics::attachmentCount},
    {"responseChars", "response_chars", &AiRunMetrics::responseChars},
    {"providerReturnToDoneMs", "provider_return_to_done_ms", &AiRunMetrics::providerReturnToDoneMs},
    {"persistMs", "backend_persist_ms", &AiRunMetrics::persistMs},
    {"analyticsQueueMs", "backend_analytics_queue_ms", &AiRunMetrics::analyticsQueueMs},
}};

Result<std::optional<uint64_t>> read_counter(const JsonNode& node) {
    switch (node.kind) {
    case JsonNode::Kind::Null:
        return std::optional<uint64_t>();
    case JsonNode::Kind::Unsigned:
        return std::optional<uint64_t>(node.unsigned_);
    case JsonNode::Kind::Integer:
        // A zero or positive Integer node is accepted as well as an Unsigned one; -5 is refused as
        // an invalid value, and a string as an invalid type.
        if (node.integer >= 0) return std::optional<uint64_t>(uint64_t(node.integer));
        return Error(fmt::format("invalid value: integer `{}`, expected u64{}", node.integer, node.end.suffix()));
    default:
        return Error(fmt::format("invalid type: {}, expected u64{}", node.describe(), node.end.suffix()));
    }
}

Result<std::optional<std::string>> read_text(const JsonNode& node) {
    if (node.is_null()) return std::optional<std::string>();
    if (!node.is_string()) return Error(fmt::format("invalid type: {}, expected a string{}", node.describe(), node.end.suffix()));
    return std::optional<std::string>(node.text);
}

}  // namespace

Result<AiRunMetrics> read_ai_run_metrics(const JsonNode& node) {
    AiRunMetrics out;
    if (node.kind == JsonNode::Kind::Array) {
        // One place for endpointKind plus 23 counters makes 24; shorter and longer arrays are
        // refused, so the indexing below stays in range.
        if (node.elements.size() != 1 + k_counters.size())
            return Error(fmt::format("invalid length {}, expected 24 values", node.elements.size()));
        out.endpointKind = TRY(read_text(node.elements[0]));
        // Shifted by one because element 0 is endpointKind: totalMs comes from element 1,
        // analyticsQueueMs from element 23.
        for (size_t i = 0; i < k_counters.size(); ++i) out.*k_counters[i].member = TRY(read_counter(node.elements[i + 1]));
        return out;
    }
    if (!node.is_object()) return Error(fmt::format("invalid type: {}, expected struct AiRunMetrics", node.describe()));
    std::set<std::string_view> seen;
    for (const auto& member : node.members) {
        bool known = member.key == "endpointKind";
        for (const auto& field : k_counters) known = known || field.key == member.key;
        if (!known) continue;
        // Reached only for known keys, so a repeated unknown key is no error. A known key given
        // twice is refused even if its first value was null.
        if (!seen.insert(member.key).second)
            return Error(fmt::format("duplicate field `{}`{}", member.key, member.key_position.suffix()));
        if (member.key == "endpointKind") {
            out.endpointKind = TRY(read_text(*member.value));
            continue;
        }
        for (const auto& field : k_counters)
            if (field.key == member.key) out.*field.member = TRY(read_counter(*member.value));
    }
    return out;
}

nlohmann::ordered_json ai_run_metrics_properties(const AiRunMetrics& metrics) {
    auto out = nlohmann::ordered_json::object();
    // Presence is tested, not the value: a totalMs of 0 is written as "total_ms": 0.
    for (const auto& field : k_counters)
        if (const auto& value = metrics.*field.member) out[std::string(field.property)] = *value;
    return out;
}

}  // namespace halvo
