/*
 * Classifies a message by running keyword tests over its lower-cased text and returning at the
 * first rule that matches. The message is first searched for a pasted Markdown document; when one
 * is found, the keyword tests read just the instruction before it, so words inside the paste
 * cannot steer the result. The tests become flags, and the rules then run in a fixed order: tasks,
 * source capture, pasted document, attachments, questions, note and journal writing, general chat.
 * That order is part of the behaviour, because the keyword lists overlap and a message often
 * satisfies several rules.
 */
#include "runs/intent_resolution.h"

#include <array>
#include <vector>

#include <unicode/uchar.h>

#include "core/text_trim.h"
#include "core/utf8.h"
#include "runs/run_helpers.h"
#include "runs/run_text.h"

namespace halvo {

namespace {


// Indexed by the numeric value of RunOperation, so the order must follow the enum. The size is
// written out, so a forgotten entry would leave an empty name at the end instead of failing to
// compile. The three name tables below depend on their enums in the same way.
constexpr std::array<std::string_view, 11> k_operation_names = {
    "task_edit",     "task_create",    "task_query",     "provided_document_context", "source_capture", "journal_append",
    "note_append",   "semantic_query", "project_query",  "attachment_query",          "general_chat"};
constexpr std::array<std::string_view, 3> k_confidence_names = {"high", "medium", "low"};
constexpr std::array<std::string_view, 3> k_tier_names = {"deterministic", "scoped_llm", "generalized"};
constexpr std::array<std::string_view, 7> k_task_query_kind_names = {"overdue", "due_today", "upcoming",   "pending",
                                                                     "completed", "all_open", "text_search"};

// The trailing space makes the word end there, so "whatever" does not count as "what ". A bare
// "what?" is still a question through the question-mark test in resolve_intent.
constexpr std::string_view k_question_phrases[] = {"what ", "when ",    "where ",    "who ",    "which ",   "how ",
                                      "why ",  "find ",    "search ",   "remember ", "tell me", "look up"};
// "due" counts only with a colon after it or a space on both sides, so "overdue" alone does not
// make a message about tasks.
constexpr std::string_view k_task_words[] = {"task", "todo", "to-do", "remind", "reminder", "due:", " due ", "cancelation", "cancellation"};
constexpr std::string_view k_edit_verbs[] = {"change", "update", "move", "rename", "mark", "complete", "reschedule", "set "};
constexpr std::string_view k_create_phrases[] = {"add task", "add a task", "create task", "create a task", "new task",
                                    "remind me", "todo",       "to-do",       "i need to"};
constexpr std::string_view k_attachment_words[] = {"attachment", "receipt", "image", "photo", "picture",
                                      "pdf",        "screenshot", "source", "imported"};
constexpr std::string_view k_read_words[] = {"read", "extract", "summarize", "what is", "what's"};
constexpr std::string_view k_task_listing_words[] = {"show",    "list", "find",      "which",     "what",     "how many",
                                        "overdue", "pending", "open", "due today", "this week", "upcoming"};
constexpr std::string_view k_task_state_words[] = {"overdue", "due",   "pending",  "open",      "completed", "complete",
                                      "done",    "today", "tomorrow", "this week", "upcoming"};
constexpr std::string_view k_task_listing_phrases[] = {"show tasks", "show my tasks",  "list tasks", "list my tasks", "what tasks",
                                          "which tasks", "how many tasks", "what todos", "which todos"};
constexpr std::string_view k_save_verbs[] = {"save", "capture", "store", "persist", "import", "add"};
// Ways of pointing back at text sent earlier. Some contain "what ", which also makes the message a
// question, so the source capture rule has to run before the question rules.
constexpr std::string_view k_reference_phrases[] = {"what i gave",      "what i sent",         "what i shared",   "what i provided",
                                       "what i pasted",    "the text i gave",     "the text i sent", "the document i gave",
                                       "the document i sent", "that document",    "that text",       "the above",
                                       "above as",         "previous message",    "previous paste"};
constexpr std::string_view k_source_words[] = {"source", "source note", "note", "knowledge base", "kb"};
constexpr std::string_view k_project_words[] = {"project", "roadmap", "milestone"};
constexpr std::string_view k_note_append_phrases[] = {"add this to", "save this to", "update note", "append to"};
constexpr std::string_view k_journal_phrases[] = {"i ", "i'm", "today", "this was", "this is", "so "};
constexpr std::string_view k_document_attachment_nouns[] = {"attachment", "attachments", "pdf", "pdfs", "ebook", "ebooks", "imported"};
constexpr std::string_view k_lookup_verbs[] = {"search", "query", "find", "look up", "look for", "read", "compare", "against", "check", "scan"};
constexpr std::string_view k_saved_content_nouns[] = {"attachment",     "attachments",    "pdf",            "pdfs",
                                         "ebook",          "ebooks",         "imported",       "saved note",
                                         "saved notes",    "existing note",  "existing notes", "notes",
                                         "my notes",       "knowledge base", "vault",          "saved content"};

// One kind with the substrings that select it. They are compared with lower-cased text and so must
// be lower case themselves.
struct KindWords {
    TaskQueryKind kind;
    std::vector<std::string_view> words;
};
// Checked in order; a text matching none is a text search.
const KindWords k_task_query_kinds[] = {
    {TaskQueryKind::Overdue, {"overdue", "past due"}},
    {TaskQueryKind::DueToday, {"due today", "today's tasks", "today tasks"}},
    {TaskQueryKind::Upcoming, {"upcoming", "coming up", "next", "this week", "tomorrow"}},
    {TaskQueryKind::Completed, {"completed", "complete", "done", "finished"}},
    {TaskQueryKind::Pending, {"pending", "open", "incomplete", "left"}},
    {TaskQueryKind::AllOpen, {"show", "list", "what", "which", "how many"}},
};

// A plain substring test that is case-sensitive, so callers pass text that is already lower-cased.
// It takes both the fixed arrays and the vectors in KindWords.
template <typename List>
bool contains_any(std::string_view text, const List& words) {
    for (auto word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

// False for empty text, which is why "#" with nothing after it is not a heading.
bool starts_with_white_space(std::string_view text) {
    bool white = false;
    bool first = true;
    for_each_scalar(text, [&](char32_t c, std::string_view) {
        // The callback runs for each scalar of the text, but only the first one sets the answer.
        if (first) white = u_isUWhiteSpace(UChar32(c));
        first = false;
    });
    return white;
}

// The pieces of `text` cut after each line feed, each with the byte offset where it begins.
std::vector<std::pair<size_t, std::string_view>> lines_with_offsets(std::string_view text) {
    std::vector<std::pair<size_t, std::string_view>> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Stepping past the line feed keeps it in the piece, so the pieces joined together give
        // the text back and each offset stays valid in the original message. Text ending in a line
        // feed yields no empty last piece, unlike split_lines.
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(start, text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Cuts at each line feed and drops it, along with one carriage return before it. There is at least
// one line even for empty text, and "a\r\nb\n" gives "a", "b" and "". The lines are views into the
// text and must not outlive it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// The lines must come from the same document, because index 0 is taken to be the opening "---".
// The closing one may have white space around it but must appear within the next 40 lines, so a
// lone rule at the top of a long text does not count.
bool has_front_matter(std::string_view document, const std::vector<std::string_view>& lines) {
    if (!document.starts_with("---\n") && !document.starts_with("---\r\n")) return false;
    for (size_t i = 1; i < lines.size() && i <= 40; ++i)
        if (trim_white_space(lines[i]) == "---") return true;
    return false;
}

// Looks for the separator row of a table, such as "| --- | --- |". An ordinary row like "| a | b
// |" is not enough.
bool has_table_line(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        std::string_view t = trim_white_space(line);
        if (!t.empty() && t.starts_with('|') && t.ends_with('|') && t.find("---") != std::string_view::npos) return true;
    }
    return false;
}

bool is_document(std::string_view document) {
    auto lines = split_lines(document);
    size_t headings = 0;
    for (auto line : lines) {
        // No rule below asks for more than three headings, so counting can stop early.
        if (headings == 4) break;
        if (is_markdown_heading(line)) ++headings;
    }
    std::string lower = ascii_lower(document);
    bool front_matter = has_front_matter(document, lines);
    bool block_marker = lower.find("<!-- id:blk_") != std::string::npos;
    bool details = lower.find("<details") != std::string::npos || lower.find("<summary") != std::string::npos;
    bool table = has_table_line(lines);
    // Three signs are enough alone: three headings, front matter or a block marker. A details tag
    // and a table support each other without headings, while either one alone needs two. Two
    // headings and nothing else are not a document.
    return headings >= 3 || front_matter || block_marker || (details && table) || ((details || table) && headings >= 2);
}

// The reason is stored as a view, so it must be a string literal or otherwise outlive the result.
// The kind stays empty unless given, and only the task query rule gives it.
IntentResolution decided(RunOperation operation, std::string_view reason, IntentConfidence confidence,
                         ResolutionTier tier, std::optional<TaskQueryKind> kind = std::nullopt) {
    return {operation, reason, confidence, tier, kind};
}

// The first entry with a matching word wins, so the specific kinds come before the broad ones.
// "what tasks are due today" also contains "what", but DueToday is tested before AllOpen.
TaskQueryKind task_query_kind_of(std::string_view text) {
    for (const auto& entry : k_task_query_kinds)
        if (contains_any(text, entry.words)) return entry.kind;
    return TaskQueryKind::TextSearch;
}

}  // namespace

std::string_view run_operation_name(RunOperation operation) { return k_operation_names[size_t(operation)]; }
std::string_view intent_confidence_name(IntentConfidence confidence) { return k_confidence_names[size_t(confidence)]; }
std::string_view resolution_tier_name(ResolutionTier tier) { return k_tier_names[size_t(tier)]; }
std::string_view task_query_kind_name(TaskQueryKind kind) { return k_task_query_kind_names[size_t(kind)]; }

bool is_markdown_heading(std::string_view text) {
    std::string_view t = trim_start_unicode(text);
    size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    // "## Plan" goes on to the white-space test, while seven hashes fail here; "#tag" passes here
    // and fails the next test.
    if (hashes < 1 || hashes > 6) return false;
    return starts_with_white_space(t.substr(hashes));
}

bool is_structural_line(std::string_view line) {
    std::string_view t = trim_start_unicode(line);
    // Only leading white space has been trimmed, so "---" must be the rest of the line.
    // find_provided_document strips the line ending before calling for this reason.
    if (t == "---" || is_markdown_heading(t)) return true;
    // Both tag prefixes are 8 bytes long, so comparing the first 8 bytes also accepts attributes,
    // as in "<details open>".
    std::string head = ascii_lower(t.substr(0, 8));
    if (head == "<details" || head == "<summary") return true;
    return t.size() >= 12 && t.starts_with("<!-- id:blk_");
}

bool mentions_saved_content(std::string_view text) {
    std::string lower = ascii_lower(text);
    return contains_any(lower, k_lookup_verbs) && contains_any(lower, k_saved_content_nouns);
}

std::optional<ProvidedDocument> find_provided_document(std::string_view user_prompt) {
    for (auto [offset, piece] : lines_with_offsets(user_prompt)) {
        while (piece.ends_with('\n') || piece.ends_with('\r')) piece.remove_suffix(1);
        if (!is_structural_line(piece)) continue;
        std::string_view document = trim_start_unicode(user_prompt.substr(offset));
        // A candidate that fails does not end the search. Front matter counts only at the very
        // start of a document, so a later "---" line can succeed where an earlier heading did not.
        // Everything from the line to the end of the message is measured, including any text after
        // the paste.
        if (utf8_char_count(document) < 500 || !is_document(document)) continue;
        // The offset is that of the line itself, before its leading white space is trimmed. A
        // message that opens with the document has an empty instruction.
        return ProvidedDocument{offset, std::string(trim_white_space(user_prompt.substr(0, offset)))};
    }
    return std::nullopt;
}

IntentResolution resolve_intent(std::string_view user_prompt, bool has_attachments) {
    auto document = find_provided_document(user_prompt);
    // With an empty instruction every flag below is false, and the decision falls to the pasted
    // document rule.
    const std::string t = ascii_lower(trim_white_space(document ? std::string_view(document->instruction) : user_prompt));

    const bool question = (!t.empty() && t.ends_with('?')) || contains_any(t, k_question_phrases);
    const bool task = contains_any(t, k_task_words);
    const bool edit = contains_any(t, k_edit_verbs);
    const bool create = contains_any(t, k_create_phrases);
    // Naming an attachment is not enough; the message must also ask or use a reading word. "here
    // is the receipt" sets no intent, "what is on the receipt?" does.
    const bool attachment_intent = contains_any(t, k_attachment_words) && (question || contains_any(t, k_read_words));
    const bool listing = contains_any(t, k_task_listing_words);
    const bool state = contains_any(t, k_task_state_words);
    const bool phrase = contains_any(t, k_task_listing_phrases);

    using enum RunOperation;
    using enum IntentConfidence;
    using enum ResolutionTier;
    // Edit verbs win when a message also holds a create phrase. A query needs both a task state or
    // listing phrase and a question or listing word: "which tasks are overdue?" has "overdue" and
    // "which ", and gets kind Overdue. A task message that fits none of the three goes on to the
    // rules below.
    if (task) {
        if (edit) return decided(TaskEdit, "task_edit_pattern", High, Deterministic);
        if (create) return decided(TaskCreate, "task_create_pattern", High, Deterministic);
        if (!attachment_intent && (state || phrase) && (question || listing))
            return decided(TaskQuery, "task_query_pattern", High, Deterministic, task_query_kind_of(t));
    } else if (create && !edit) {
        // Every create phrase except "i need to" contains a task word, so that phrase alone leads
        // here. "i need to call the bank" creates a task; "i need to move the meeting" holds an
        // edit verb and ends up as a journal entry through "i ".
        return decided(TaskCreate, "task_create_pattern", High, Deterministic);
    }
    // Needs all three word groups. "save what i pasted as a source note" is also a question
    // through "what " and names "source", so the attachment rule would claim it if it ran first.
    if (contains_any(t, k_source_words) && contains_any(t, k_save_verbs) && contains_any(t, k_reference_phrases))
        return decided(SourceCapture, "prior_source_capture_pattern", High, ScopedLlm);
    // Tested before the question rules, so "what does this say?" above a paste is answered from
    // the paste. The exception is an instruction that reaches for saved material: "compare this
    // with my notes" becomes a semantic query, and "check this against the pdf" an attachment
    // query.
    if (document) {
        if (mentions_saved_content(document->instruction)) {
            if (contains_any(ascii_lower(document->instruction), k_document_attachment_nouns))
                return decided(AttachmentQuery, "provided_document_attachment_query_override", High, ScopedLlm);
            return decided(SemanticQuery, "provided_document_saved_content_query_override", High, ScopedLlm);
        }
        return decided(ProvidedDocumentContext, "provided_document_context_pattern", High, ScopedLlm);
    }
    if (attachment_intent) return decided(AttachmentQuery, "attachment_query_pattern", High, ScopedLlm);
    // Must precede the plain question rule, which would otherwise take every project question.
    if (question && contains_any(t, k_project_words))
        return decided(ProjectQuery, "project_query_pattern", Medium, ScopedLlm);
    if (question) return decided(SemanticQuery, "semantic_query_pattern", Medium, ScopedLlm);
    if (contains_any(t, k_note_append_phrases)) return decided(NoteAppend, "note_append_pattern", Medium, ScopedLlm);
    // The one place where has_attachments matters: attached files alone mean a journal entry only
    // after all the rules above have failed.
    if (has_attachments || contains_any(t, k_journal_phrases))
        return decided(JournalAppend, "capture_or_journal_pattern", Medium, ScopedLlm);
    return decided(GeneralChat, "fallback_general_chat", Low, Generalized);
}

}  // namespace halvo
