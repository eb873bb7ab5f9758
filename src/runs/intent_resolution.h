// Intent resolution: what a chat message asks for, decided by fixed keyword rules before any
// context is gathered. Keywords are matched as substrings of the ASCII-lower-cased message; a
// pasted Markdown document inside the message is recognised by its structure. No model is asked.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// Numbered 0 to 10 in this order.
enum class RunOperation {
    TaskEdit,
    TaskCreate,
    TaskQuery,
    ProvidedDocumentContext,
    SourceCapture,
    JournalAppend,
    NoteAppend,
    SemanticQuery,
    ProjectQuery,
    AttachmentQuery,
    GeneralChat,
};
enum class IntentConfidence { High, Medium, Low };
enum class ResolutionTier { Deterministic, ScopedLlm, Generalized };
enum class TaskQueryKind { Overdue, DueToday, Upcoming, Pending, Completed, AllOpen, TextSearch };

// "task_edit", "high", "deterministic", "due_today", ...
std::string_view run_operation_name(RunOperation operation);
std::string_view intent_confidence_name(IntentConfidence confidence);
std::string_view resolution_tier_name(ResolutionTier tier);
std::string_view task_query_kind_name(TaskQueryKind kind);

struct IntentResolution {
    RunOperation operation = RunOperation::GeneralChat;
    std::string_view reason;  // static: the name of the rule that decided
    IntentConfidence confidence = IntentConfidence::Low;
    ResolutionTier tier = ResolutionTier::Generalized;
    std::optional<TaskQueryKind> task_query_kind;  // only for TaskQuery

    bool operator==(const IntentResolution&) const = default;
};

// A Markdown document pasted into a message: where it begins (a byte offset of the message) and
// the instruction before it, trimmed.
struct ProvidedDocument {
    size_t offset = 0;
    std::string instruction;

    bool operator==(const ProvidedDocument&) const = default;
};

// The intent of a run's user prompt; `has_attachments` is true when the run carries at least one
// attachment. Never fails: an unmatched message is general chat.
IntentResolution resolve_intent(std::string_view user_prompt, bool has_attachments);

// The first structural line from which at least 500 characters of document-like Markdown follow
// (three headings, front matter, block-id comments, a details/table pair, or either with two
// headings); none when there is no such line.
std::optional<ProvidedDocument> find_provided_document(std::string_view user_prompt);

// After leading white space: "---", a heading, "<details"/"<summary" (ASCII case ignored), or a
// block-id comment "<!-- id:blk_" of at least 12 bytes.
bool is_structural_line(std::string_view line);

// After leading white space: 1 to 6 "#" followed by a white-space character.
bool is_markdown_heading(std::string_view text);

// The lower-cased text holds a lookup verb ("search", "find", ...) and a saved-content noun
// ("notes", "pdf", "vault", ...).
bool mentions_saved_content(std::string_view text);

}  // namespace halvo
