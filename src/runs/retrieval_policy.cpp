/*
 * Maps a resolved intent to the limits and source domains its run works under. The numbers and
 * domains come from a fixed table with one row for each operation, while the reason, confidence,
 * tier and task query kind are carried over from the intent. Those carried values never affect
 * which row is chosen, so two intents with the same operation get the same limits.
 */
#include "runs/retrieval_policy.h"

#include <array>

namespace halvo {

namespace {

// Ordered by the numeric value of RetrievalMode, since retrieval_mode_name uses it as the index;
// the complexity names follow ComplexityClass likewise.
constexpr std::array<std::string_view, 4> k_mode_names = {"none", "deterministic_only", "scoped_semantic",
                                                          "broad_semantic"};
constexpr std::array<std::string_view, 4> k_complexity_names = {"cheap_deterministic", "scoped_reasoning",
                                                                "retrieval_heavy", "exploratory_cognition"};

using Domains = std::vector<std::string_view>;

// The domain lists are named objects because the policy rows refer to them by reference. Rows
// share them, so editing one list changes every policy that uses it.
const Domains k_no_domains = {};
const Domains k_all_saved_sources = {"attachment_segments", "attachments",        "ebooks",
                                     "receipts",            "imported_documents", "source_notes"};
// Forbidden for the pasted document and source capture policies. Unlike the list above it includes
// "tasks", and it leaves out "receipts" and "source_notes".
const Domains k_saved_sources_and_tasks = {"attachment_segments", "attachments", "ebooks", "imported_documents", "tasks"};
const Domains k_imported_material = {"attachment_segments", "ebooks", "imported_documents"};

// Rows are filled by position, so the field order here is the column order of the table. Many
// neighbouring fields are plain integers, and swapping two of them would still compile. The
// general chat row ends in 4 history turns, 8000 history characters, 4 tool loops, 8000 tool
// characters, 2 candidates, 1 fallback, 2500 context characters, 2 required terms and attachments
// allowed.
struct PolicyRow {
    std::string_view policy_id;
    std::string_view primary;
    const Domains& secondary;
    const Domains& forbidden;
    RetrievalMode mode;
    ComplexityClass complexity;
    // Set for the three task policies, which are also the ones in DeterministicOnly mode.
    bool exclusive;
    // Zero turns and characters, as for task edits and queries, leave no earlier turns when passed
    // to apply_history_budget.
    uint64_t history_turns, history_chars, tool_loops, tool_chars;
    // Candidates, fallback and context characters are either all zero or all positive in a row.
    // The positive rows are semantic query, attachment query and general chat, the same three that
    // allow attachments.
    int64_t candidates;
    uint64_t fallback, context_chars, required_terms;
    bool attachments;
};

const Domains k_notes_and_segments = {"notes", "attachment_segments"};
const Domains k_daily_note = {"daily_note"};
const Domains k_notes = {"notes"};
const Domains k_segments = {"attachment_segments"};
const Domains k_attachments = {"attachments"};
const Domains k_tasks = {"tasks"};

using enum RetrievalMode;
using enum ComplexityClass;

// Indexed by RunOperation.
const PolicyRow k_policies[] = {
    {"task_edit_v1", "tasks", k_no_domains, k_all_saved_sources, DeterministicOnly, CheapDeterministic, true, 0, 0, 2, 4000, 0, 0, 0, 1, false},
    {"task_create_v1", "tasks", k_no_domains, k_all_saved_sources, DeterministicOnly, CheapDeterministic, true, 2, 2000, 2, 6000, 0, 0, 0, 1, false},
    {"task_query_v1", "tasks", k_no_domains, k_all_saved_sources, DeterministicOnly, CheapDeterministic, true, 0, 0, 2, 4000, 0, 0, 0, 1, false},
    {"provided_document_context_v1", "provided_inline_document", k_no_domains, k_saved_sources_and_tasks, None, ScopedReasoning, false, 2, 4000, 2, 6000, 0, 0, 0, 1, false},
    {"source_capture_v1", "source_note", k_daily_note, k_saved_sources_and_tasks, None, ScopedReasoning, false, 4, 32000, 6, 12000, 0, 0, 0, 1, false},
    {"journal_append_v1", "daily_note", k_no_domains, k_imported_material, None, ScopedReasoning, false, 2, 3000, 2, 6000, 0, 0, 0, 1, false},
    {"note_append_v1", "target_note", k_no_domains, k_imported_material, None, ScopedReasoning, false, 2, 3000, 2, 6000, 0, 0, 0, 1, false},
    {"semantic_query_v1", "notes", k_segments, k_no_domains, BroadSemantic, RetrievalHeavy, false, 6, 12000, 6, 12000, 5, 3, 6000, 2, true},
    {"project_query_v1", "projects", k_notes, k_imported_material, ScopedSemantic, ScopedReasoning, false, 4, 8000, 6, 12000, 0, 0, 0, 1, false},
    {"attachment_query_v1", "attachment_segments", k_attachments, k_tasks, ScopedSemantic, RetrievalHeavy, false, 4, 8000, 6, 12000, 3, 2, 3000, 1, true},
    {"general_chat_v1", "chat", k_notes_and_segments, k_no_domains, BroadSemantic, ExploratoryCognition, false, 4, 8000, 4, 8000, 2, 1, 2500, 2, true},
};

}  // namespace

std::string_view retrieval_mode_name(RetrievalMode mode) { return k_mode_names[size_t(mode)]; }
std::string_view complexity_class_name(ComplexityClass complexity) { return k_complexity_names[size_t(complexity)]; }

RetrievalPolicy policy_for(const IntentResolution& intent) {
    // The operation's number is the row index: SemanticQuery is 7 and picks the eighth row. A new
    // operation therefore needs its row at the matching position, or later operations take a
    // neighbour's limits.
    const PolicyRow& row = k_policies[size_t(intent.operation)];
    RetrievalPolicy policy;
    policy.policy_id = row.policy_id;
    // Taken from the shared name table and not from the row, so it matches what run_operation_name
    // gives elsewhere; policy_id is the separate, versioned name.
    policy.operation_name = run_operation_name(intent.operation);
    policy.candidate_limit = row.candidates;
    policy.fallback_limit = row.fallback;
    policy.context_max_chars = row.context_chars;
    policy.required_terms = row.required_terms;
    policy.allow_attachment_context = row.attachments;
    policy.reason = intent.reason;
    policy.history_max_turns = row.history_turns;
    policy.history_max_chars = row.history_chars;
    policy.max_tool_loops = row.tool_loops;
    policy.max_tool_result_chars = row.tool_chars;
    policy.confidence = intent.confidence;
    policy.tier = intent.tier;
    policy.task_query_kind = intent.task_query_kind;
    policy.operation = intent.operation;
    policy.secondary_domains = row.secondary;
    policy.forbidden_domains = row.forbidden;
    policy.primary_domain = row.primary;
    policy.deterministic_exclusive = row.exclusive;
    policy.retrieval_mode = row.mode;
    policy.complexity_class = row.complexity;
    return policy;
}

}  // namespace halvo
