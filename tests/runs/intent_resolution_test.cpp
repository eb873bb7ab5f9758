/*
 * Checks how a prompt is sorted into an operation, and the text tests that sorting leans on:
 * headings, structural lines, mentions of saved content and the search for a pasted document. The
 * main table runs whole prompts through resolve_intent; the later tests pin the helpers one by
 * one, with the 500 character limit tried from both sides. Real notes from the source tree and
 * generated documents serve as pasted text.
 */
#include "runs/intent_resolution.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

using enum RunOperation;

std::string note(const char* name) { return testing::read_file(testing::source_dir() / "tests/runs/notes" / name); }

// A pasted document of exactly `chars` ASCII characters: a '# Title' line, '## A' and '## B'.
std::string headed_document(size_t chars) {
    // This opening is 47 characters long, and a smaller argument would make the unsigned
    // subtraction below wrap around. Its three headings are enough structure for a document, so
    // only the length decides whether it is taken as one.
    std::string doc = "# Title\n\nIntro line.\n\n## A\n\nFirst part.\n\n## B\n\n";
    doc.append(chars - doc.size(), 'x');
    return doc;
}

// The numbers in the table are the rules in order of precedence, and the first that matches
// decides. Many prompts fit two rules on purpose, so moving a rule breaks the row that pins the
// tie.
TEST(ResolveIntent, EachRuleAndTie) {
    struct Case {
        std::string prompt;
        bool attachments;
        RunOperation operation;
        const char* reason;
        IntentConfidence confidence;
        ResolutionTier tier;
        std::optional<TaskQueryKind> kind;
    };
    using enum IntentConfidence;
    using enum ResolutionTier;
    using enum TaskQueryKind;
    // 560 characters puts the document above the limit of 500, so rows that append it reach the
    // rules for provided documents unless an earlier rule takes them.
    const std::string pasted = headed_document(560);
    // Rows to compare when changing a rule: "what does the roadmap say?" is a project query, but
    // "the roadmap is done" asks nothing and falls through to general chat. An empty prompt is
    // general chat too, unless it comes with attachments, which makes it a journal entry.
    const Case cases[] = {
        // 1a: an edit verb beats a create phrase.
        {"mark the report task complete", false, TaskEdit, "task_edit_pattern", High, Deterministic, {}},
        {"Rename the todo about taxes", false, TaskEdit, "task_edit_pattern", High, Deterministic, {}},
        // 1b: a create phrase beats a listing.
        {"todo", false, TaskCreate, "task_create_pattern", High, Deterministic, {}},
        {"add a task: show the slides?", false, TaskCreate, "task_create_pattern", High, Deterministic, {}},
        // 1c with each kind, in the kind table's order.
        {"what tasks are overdue?", false, TaskQuery, "task_query_pattern", High, Deterministic, Overdue},
        {"which tasks are past due and due today?", false, TaskQuery, "task_query_pattern", High, Deterministic, Overdue},
        // "today's tasks" (due_today) comes before "show" (all_open) in the kind table.
        {"show today's tasks", false, TaskQuery, "task_query_pattern", High, Deterministic, DueToday},
        {"what tasks are due today?", false, TaskQuery, "task_query_pattern", High, Deterministic, DueToday},
        {"show my tasks for this week", false, TaskQuery, "task_query_pattern", High, Deterministic, Upcoming},
        {"which tasks have I finished?", false, TaskQuery, "task_query_pattern", High, Deterministic, Completed},
        {"list my pending tasks", false, TaskQuery, "task_query_pattern", High, Deterministic, Pending},
        {"how many tasks are there?", false, TaskQuery, "task_query_pattern", High, Deterministic, AllOpen},
        // 1c without a listing word but with a question mark; no kind word: text search.
        {"any tasks due: soon?", false, TaskQuery, "task_query_pattern", High, Deterministic, TextSearch},
        // 1d: a task word, a question, but no state word or listing phrase: on to rule 7.
        {"tasks about the garden?", false, SemanticQuery, "semantic_query_pattern", Medium, ScopedLlm, {}},
        // 1d: attachment intent keeps a task question off the task rules.
        {"what task is in the receipt photo?", false, AttachmentQuery, "attachment_query_pattern", High, ScopedLlm, {}},
        // 2: a create phrase without a task word.
        {"I need to call Bob", false, TaskCreate, "task_create_pattern", High, Deterministic, {}},
        // 2: create and edit without a task word is no task creation.
        {"i need to change the plan", false, JournalAppend, "capture_or_journal_pattern", Medium, ScopedLlm, {}},
        // 3.
        {"save what i gave as a source note", false, SourceCapture, "prior_source_capture_pattern", High, ScopedLlm, {}},
        // 3 wins over a provided document.
        {"store that document as a note\n" + pasted, false, SourceCapture, "prior_source_capture_pattern", High, ScopedLlm, {}},
        // 4a, 4b, 4c.
        {"search my pdfs for this\n" + pasted, false, AttachmentQuery, "provided_document_attachment_query_override", High, ScopedLlm, {}},
        {"search my notes for this\n" + pasted, false, SemanticQuery, "provided_document_saved_content_query_override", High, ScopedLlm, {}},
        {"summarize this:\n" + pasted, false, ProvidedDocumentContext, "provided_document_context_pattern", High, ScopedLlm, {}},
        // 4 decides before the question rule: the document's own words do not count.
        {"what do you think?\n" + pasted, false, ProvidedDocumentContext, "provided_document_context_pattern", High, ScopedLlm, {}},
        // 5.
        {"summarize the pdf", false, AttachmentQuery, "attachment_query_pattern", High, ScopedLlm, {}},
        {"where is the receipt from the hotel", false, AttachmentQuery, "attachment_query_pattern", High, ScopedLlm, {}},
        // 6 and 7.
        {"what does the roadmap say?", false, ProjectQuery, "project_query_pattern", Medium, ScopedLlm, {}},
        {"who wrote the letter", false, SemanticQuery, "semantic_query_pattern", Medium, ScopedLlm, {}},
        // 8.
        {"append to the meeting note: budget approved", false, NoteAppend, "note_append_pattern", Medium, ScopedLlm, {}},
        // 9.
        {"today was long", false, JournalAppend, "capture_or_journal_pattern", Medium, ScopedLlm, {}},
        {"look at this", true, JournalAppend, "capture_or_journal_pattern", Medium, ScopedLlm, {}},
        {"", true, JournalAppend, "capture_or_journal_pattern", Medium, ScopedLlm, {}},
        // 10.
        {"", false, GeneralChat, "fallback_general_chat", Low, Generalized, {}},
        {"   ", false, GeneralChat, "fallback_general_chat", Low, Generalized, {}},
        {"the roadmap is done", false, GeneralChat, "fallback_general_chat", Low, Generalized, {}},
        // Substring matching: 'multitasking' holds "task", 'also ' holds "so ".
        {"multitasking: list the open ones", false, TaskQuery, "task_query_pattern", High, Deterministic, Pending},
        {"also fine", false, JournalAppend, "capture_or_journal_pattern", Medium, ScopedLlm, {}},
    };
    for (const auto& c : cases) {
        // The cut keeps a pasted document out of the failure output.
        SCOPED_TRACE(c.prompt.substr(0, 60));
        IntentResolution got = resolve_intent(c.prompt, c.attachments);
        // Comparing names rather than enum values makes a mismatch readable in the test output.
        EXPECT_EQ(run_operation_name(got.operation), run_operation_name(c.operation));
        EXPECT_EQ(got.reason, c.reason);
        EXPECT_EQ(got.confidence, c.confidence);
        EXPECT_EQ(got.tier, c.tier);
        // For operations other than TaskQuery the kind has to be empty, so a kind left over from a
        // task rule that did not win fails here.
        EXPECT_EQ(got.task_query_kind, c.operation == TaskQuery ? c.kind : std::nullopt);
    }
}

// A heading is one to six '#' followed by whitespace, with whitespace allowed in front. Both
// places accept Unicode spaces: the bytes C2 A0 are a no-break space and E2 80 83 an em space. A
// bare "#" fails because nothing follows it.
TEST(MarkdownHeading, Cases) {
    struct Case {
        const char* text;
        bool heading;
    };
    const Case cases[] = {
        {"# Title", true},          {"###### six", true},      {"####### seven", false}, {"#", false},
        {"###", false},             {"#tag", false},           {"  ## indented", true},  {"#\ttab", true},
        {"#\xC2\xA0nbsp", true},    {"\xE2\x80\x83# em", true}, {"text # not", false},   {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_markdown_heading(c.text), c.heading);
    }
}

// Spaces before "---" are accepted but a space after it is not. Tag names match in either case,
// while the block id marker is case sensitive and needs only its opening part, up to and including
// the underscore.
TEST(StructuralLine, Cases) {
    struct Case {
        const char* line;
        bool structural;
    };
    const Case cases[] = {
        {"---", true},
        {"  ---", true},
        {"--- ", false},
        {"----", false},
        {"## Part", true},
        {"<details>", true},
        {"<DETAILS open>", true},
        {"<Summary>x</Summary>", true},
        {"<!-- id:blk_0123456789abcdef -->", true},
        {"<!-- id:blk_", true},
        {"<!-- id:blk", false},
        {"<!-- ID:blk_0123456789abcdef -->", false},
        {"<div>", false},
        {"plain text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_structural_line(c.line), c.structural);
    }
}

// The last two prompts each hold one half, a search verb or a saved-content noun, and neither is
// enough alone. Case is ignored.
TEST(MentionsSavedContent, NeedsVerbAndNoun) {
    EXPECT_TRUE(mentions_saved_content("Search my NOTES for this"));
    EXPECT_TRUE(mentions_saved_content("compare against the vault"));
    EXPECT_FALSE(mentions_saved_content("search for this"));
    EXPECT_FALSE(mentions_saved_content("my notes are messy"));
}

// Each note is cut at its first structural line, and the part from there on is pasted at 499
// characters, at 500 and in full. Only the length changes between the first two, so they pin the
// limit on real text.
TEST(ProvidedDocument, RealNotesAroundTheEdge) {
    struct Case {
        const char* file;
        const char* first_structural_line;
        const char* instruction;  // besides "summarize this:"
    };
    const Case cases[] = {
        {"front_matter.md", "---\n", ""},
        {"block_ids.md", "# Reading list", ""},
        {"details_table.md", "<details>",
         "\nQuarterly budget review for the household accounts, prepared before the meeting on Sunday."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string body = note(c.file);
        // The note must contain the given line: if find fails, the whole body becomes the intro
        // and nothing is left to paste.
        const std::string intro = body.substr(0, body.find(c.first_structural_line));
        const std::string pasted = body.substr(intro.size());
        // substr cuts bytes while the limit counts characters, so the first 500 bytes of the
        // pasted part have to be ASCII for these sizes to mean what they say.
        for (size_t chars : {size_t{499}, size_t{500}, pasted.size()}) {
            SCOPED_TRACE(chars);
            const std::string prompt = "summarize this:\n" + intro + pasted.substr(0, chars);
            auto found = find_provided_document(prompt);
            if (chars < 500) {
                EXPECT_FALSE(found);
                continue;
            }
            ASSERT_TRUE(found);
            // The pasted part is the tail of the prompt, so its byte offset is the prompt's size
            // less the part's size.
            EXPECT_EQ(found->offset, prompt.size() - chars);
            // Everything before the first structural line belongs to the instruction, trimmed at
            // the end. For details_table.md that includes the note's own opening sentence.
            EXPECT_EQ(found->instruction, std::string("summarize this:") + c.instruction);
            EXPECT_EQ(resolve_intent(prompt, false).operation, ProvidedDocumentContext);
        }
    }
}

TEST(ProvidedDocument, Rules) {
    // With 600 characters of filler each prompt is long enough, which leaves the structure as the
    // only thing that decides.
    const std::string filler(600, 'x');
    struct Case {
        const char* name;
        std::string prompt;
        std::optional<size_t> offset;
        const char* instruction;
    };
    // Three headings, a block marker or closed front matter suffice alone; a table needs two
    // headings or a details block beside it. Offsets are bytes up to the first structural line:
    // "do it" and its newline give 6, and "note:" with CRLF gives 7, with the CR trimmed from the
    // instruction.
    const Case cases[] = {
        {"three headings", "do it\n# A\n## B\n### C\n" + filler, 6, "do it"},
        {"two headings alone", "do it\n# A\n## B\n" + filler, {}, ""},
        {"table and two headings", "do it\n# A\n## B\n| a | b |\n|---|---|\n" + filler, 6, "do it"},
        {"table and one heading", "do it\n# A\n| a | b |\n|---|---|\n" + filler, {}, ""},
        {"details and table", "x\n<details>\n| a |\n|---|\n</details>\n" + filler, 2, "x"},
        {"details alone", "x\n<details>\n</details>\n" + filler, {}, ""},
        {"block marker", "see\n<!-- id:blk_0123456789abcdef -->\n" + filler, 4, "see"},
        {"front matter closed within 40 lines", "---\na: 1\n---\n" + filler, 0, ""},
        {"front matter with CRLF", "note:\r\n---\r\na: 1\r\n---\r\n" + filler, 7, "note:"},
        {"front matter never closed", "---\na: 1\n" + filler, {}, ""},
        // Headings after the first structural line count for it.
        {"first offset", "---\nplain\n" + std::string(20, 'y') + "\n# A\n## B\n### C\n" + filler, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_provided_document(c.prompt);
        // Comparing presence first keeps the dereferences below valid. A failed ASSERT leaves the
        // whole test, so later cases are not run.
        ASSERT_EQ(found.has_value(), c.offset.has_value());
        if (!found) continue;
        EXPECT_EQ(found->offset, *c.offset);
        EXPECT_EQ(found->instruction, c.instruction);
    }
}

TEST(ProvidedDocument, CountsCharactersNotBytes) {
    // 499 characters of which many take two bytes: still not a document.
    std::string doc = "# A\n## B\n### C\n";
    for (int i = 0; i < 600; ++i) doc += "\xC3\xA9";  // é
    std::string chars_499;
    size_t count = 0;
    // Copies whole characters so that none is split. Taking every byte from 0x80 up as the start
    // of a two-byte character works only because the text holds nothing but ASCII and é.
    for (size_t i = 0; i < doc.size() && count < 499;) {
        size_t len = static_cast<unsigned char>(doc[i]) < 0x80 ? 1 : 2;
        chars_499 += doc.substr(i, len);
        i += len;
        ++count;
    }
    // The headings take 15 characters and the remaining 484 are é, which makes 983 bytes. A limit
    // on bytes would accept this text; one more character brings it to 500 and it is accepted.
    EXPECT_GT(chars_499.size(), 500u);
    EXPECT_FALSE(find_provided_document(chars_499));
    EXPECT_TRUE(find_provided_document(chars_499 + "x"));
}

}  // namespace
}  // namespace halvo
