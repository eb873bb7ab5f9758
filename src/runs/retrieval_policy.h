// Retrieval policies: the one fixed record per run operation that says what a run may draw on
// (primary, secondary and forbidden knowledge domains), how it retrieves, how much history it
// sends, how much tool work the sidecar may do, and the limits of the attachment-excerpt search.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runs/intent_resolution.h"

namespace halvo {

enum class RetrievalMode { None, DeterministicOnly, ScopedSemantic, BroadSemantic };
enum class ComplexityClass { CheapDeterministic, ScopedReasoning, RetrievalHeavy, ExploratoryCognition };

// "none", "deterministic_only", ... / "cheap_deterministic", ...
std::string_view retrieval_mode_name(RetrievalMode mode);
std::string_view complexity_class_name(ComplexityClass complexity);

struct RetrievalPolicy {
    std::string_view policy_id;       // the operation name and "_v1"
    std::string_view operation_name;
    int64_t candidate_limit = 0;      // LIMIT of the attachment-segment search
    uint64_t fallback_limit = 0;      // LIMIT of the whole-attachment fallback search
    uint64_t context_max_chars = 0;   // budget of the retrieved-excerpts block
    uint64_t required_terms = 0;      // high-signal terms needed before segments are searched
    bool allow_attachment_context = false;
    std::string_view reason;          // the intent's
    uint64_t history_max_turns = 0;
    uint64_t history_max_chars = 0;
    uint64_t max_tool_loops = 0;
    uint64_t max_tool_result_chars = 0;
    IntentConfidence confidence = IntentConfidence::Low;
    ResolutionTier tier = ResolutionTier::Generalized;
    std::optional<TaskQueryKind> task_query_kind;
    RunOperation operation = RunOperation::GeneralChat;
    std::vector<std::string_view> secondary_domains;
    std::vector<std::string_view> forbidden_domains;
    std::string_view primary_domain;
    bool deterministic_exclusive = false;
    RetrievalMode retrieval_mode = RetrievalMode::None;
    ComplexityClass complexity_class = ComplexityClass::CheapDeterministic;

    bool operator==(const RetrievalPolicy&) const = default;
};

// The policy table's row of the resolution's operation, with the resolution's reason,
// confidence, tier and task query kind copied in.
RetrievalPolicy policy_for(const IntentResolution& intent);

}  // namespace halvo
