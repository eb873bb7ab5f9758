/*
 * Checks that policy_for turns an intent into a fixed policy chosen by its operation, and that the
 * reason, confidence, tier and task query kind are carried over from the intent. The first test
 * compares eleven operations field by field, the second covers what is carried over and the
 * fallback that resolve_intent gives, and the last pins some names and one numeric value of the
 * enumerations.
 */
#include "runs/retrieval_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

using enum RunOperation;

// Everything except the operation is constant, so differences between the rows of the table come
// from the operation alone.
IntentResolution intent_of(RunOperation operation) {
    return {operation, "some_reason", IntentConfidence::Medium, ResolutionTier::ScopedLlm, std::nullopt};
}

// An empty list gives "", which is how the table writes "no domains". The order of a list matters,
// because the joined text is compared.
std::string joined(const std::vector<std::string_view>& domains) {
    std::string out;
    for (auto d : domains) out += (out.empty() ? "" : ",") + std::string(d);
    return out;
}

TEST(PolicyFor, TheTable) {
    // Rows are filled by position and several neighbouring columns share the type uint64_t, so two
    // swapped numbers still compile.
    struct Row {
        RunOperation operation;
        const char* primary;
        const char* secondary;
        const char* forbidden;
        const char* mode;
        const char* complexity;
        bool exclusive;
        uint64_t turns, chars, loops, tool_chars;
        int64_t candidates;
        uint64_t fallback, context, required;
        bool attachments;
    };
    // `saved_and_tasks` has "tasks" where this list has "receipts" and "source_notes"; `imported`
    // leaves out "attachments" but keeps "attachment_segments".
    const char* all_saved = "attachment_segments,attachments,ebooks,receipts,imported_documents,source_notes";
    const char* saved_and_tasks = "attachment_segments,attachments,ebooks,imported_documents,tasks";
    const char* imported = "attachment_segments,ebooks,imported_documents";
    // Where attachment context is allowed, the candidate, fallback and context limits are above
    // zero; in the other rows all three are 0. A searching mode alone does not grant it:
    // ProjectQuery is scoped_semantic and still has no attachment context.
    const Row rows[] = {
        {TaskEdit, "tasks", "", all_saved, "deterministic_only", "cheap_deterministic", true, 0, 0, 2, 4000, 0, 0, 0, 1, false},
        {TaskCreate, "tasks", "", all_saved, "deterministic_only", "cheap_deterministic", true, 2, 2000, 2, 6000, 0, 0, 0, 1, false},
        {TaskQuery, "tasks", "", all_saved, "deterministic_only", "cheap_deterministic", true, 0, 0, 2, 4000, 0, 0, 0, 1, false},
        {ProvidedDocumentContext, "provided_inline_document", "", saved_and_tasks, "none", "scoped_reasoning", false, 2, 4000, 2, 6000, 0, 0, 0, 1, false},
        {SourceCapture, "source_note", "daily_note", saved_and_tasks, "none", "scoped_reasoning", false, 4, 32000, 6, 12000, 0, 0, 0, 1, false},
        {JournalAppend, "daily_note", "", imported, "none", "scoped_reasoning", false, 2, 3000, 2, 6000, 0, 0, 0, 1, false},
        {NoteAppend, "target_note", "", imported, "none", "scoped_reasoning", false, 2, 3000, 2, 6000, 0, 0, 0, 1, false},
        {SemanticQuery, "notes", "attachment_segments", "", "broad_semantic", "retrieval_heavy", false, 6, 12000, 6, 12000, 5, 3, 6000, 2, true},
        {ProjectQuery, "projects", "notes", imported, "scoped_semantic", "scoped_reasoning", false, 4, 8000, 6, 12000, 0, 0, 0, 1, false},
        {AttachmentQuery, "attachment_segments", "attachments", "tasks", "scoped_semantic", "retrieval_heavy", false, 4, 8000, 6, 12000, 3, 2, 3000, 1, true},
        {GeneralChat, "chat", "notes,attachment_segments", "", "broad_semantic", "exploratory_cognition", false, 4, 8000, 4, 8000, 2, 1, 2500, 2, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(run_operation_name(r.operation));
        RetrievalPolicy p = policy_for(intent_of(r.operation));
        // The id is derived from the operation's name, so SemanticQuery gives "semantic_query_v1".
        EXPECT_EQ(p.policy_id, std::string(run_operation_name(r.operation)) + "_v1");
        EXPECT_EQ(p.operation_name, run_operation_name(r.operation));
        EXPECT_EQ(p.operation, r.operation);
        EXPECT_EQ(p.primary_domain, r.primary);
        EXPECT_EQ(joined(p.secondary_domains), r.secondary);
        EXPECT_EQ(joined(p.forbidden_domains), r.forbidden);
        EXPECT_EQ(retrieval_mode_name(p.retrieval_mode), r.mode);
        EXPECT_EQ(complexity_class_name(p.complexity_class), r.complexity);
        EXPECT_EQ(p.deterministic_exclusive, r.exclusive);
        EXPECT_EQ(p.history_max_turns, r.turns);
        EXPECT_EQ(p.history_max_chars, r.chars);
        EXPECT_EQ(p.max_tool_loops, r.loops);
        EXPECT_EQ(p.max_tool_result_chars, r.tool_chars);
        EXPECT_EQ(p.candidate_limit, r.candidates);
        EXPECT_EQ(p.fallback_limit, r.fallback);
        EXPECT_EQ(p.context_max_chars, r.context);
        EXPECT_EQ(p.required_terms, r.required);
        EXPECT_EQ(p.allow_attachment_context, r.attachments);
    }
}

TEST(PolicyFor, CopiesTheIntent) {
    // These values differ from the ones in intent_of, and the kind is set, so a policy that
    // ignored its intent would fail here.
    IntentResolution intent{TaskQuery, "task_query_pattern", IntentConfidence::High, ResolutionTier::Deterministic,
                            TaskQueryKind::Upcoming};
    RetrievalPolicy p = policy_for(intent);
    EXPECT_EQ(p.reason, "task_query_pattern");
    EXPECT_EQ(p.confidence, IntentConfidence::High);
    EXPECT_EQ(p.tier, ResolutionTier::Deterministic);
    EXPECT_EQ(p.task_query_kind, TaskQueryKind::Upcoming);
    // The resolved fallback is the only generalized, exploratory policy.
    RetrievalPolicy chat = policy_for(resolve_intent("hello there", false));
    EXPECT_EQ(chat.tier, ResolutionTier::Generalized);
    EXPECT_EQ(chat.complexity_class, ComplexityClass::ExploratoryCognition);
}

TEST(EnumerationNames, InOrder) {
    EXPECT_EQ(intent_confidence_name(IntentConfidence::Low), "low");
    EXPECT_EQ(resolution_tier_name(ResolutionTier::ScopedLlm), "scoped_llm");
    EXPECT_EQ(task_query_kind_name(TaskQueryKind::DueToday), "due_today");
    EXPECT_EQ(task_query_kind_name(TaskQueryKind::TextSearch), "text_search");
    EXPECT_EQ(run_operation_name(ProvidedDocumentContext), "provided_document_context");
    // Pins the number itself: an operation inserted before GeneralChat without a value of its own
    // would shift it to 11.
    EXPECT_EQ(static_cast<int>(GeneralChat), 10);
}

}  // namespace
}  // namespace halvo
