/*
 * Runs apply_retrieval_policy against a real index database and checks the excerpt text, its
 * source references and the log events it writes. Rows are inserted first, a policy comes from
 * policy_for and is sometimes altered, and a LogCapture made just before the call isolates that
 * call's lines. The refusal tests cover the gates in turn: blank query, forbidden domain, mode,
 * permission and term count. Later tests compare the pruned segment search with a ranking of every
 * match, and the last two cover the text helpers.
 */
#include "runs/source_excerpts.h"

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/attachment_rows.h"
#include "core/utf8.h"
#include "index/sqlite_connection.h"
#include "runs/log_capture.h"
#include "runs/run_helpers.h"
#include "runs/runs_fixture.h"

namespace halvo {
namespace {

using testing::LogEvent;

// Each test gets its own database through m_db, so ids such as att_1 can be reused between tests.
// The helpers that assert return void: a failed insert is recorded, but the test body goes on.
class SourceExcerptsTest : public ::testing::Test {
protected:
    sqlite3& db() { return m_db.db(); }

    // `text` is the whole extracted text that the attachments_fts fallback searches; `title`, when
    // given, replaces the file name as the excerpt's heading.
    void add_attachment(const std::string& id, const std::string& file_path, const std::string& name,
                        std::optional<std::string> text = std::nullopt, std::optional<std::string> title = std::nullopt,
                        const std::string& source_kind = "document") {
        AttachmentRow row;
        row.id = id;
        row.file_path = file_path;
        row.original_name = name;
        row.mime_type = "application/pdf";
        row.file_hash = id;
        row.file_size = 1;
        row.extracted_text = std::move(text);
        row.source_kind = source_kind;
        row.source_title = std::move(title);
        ASSERT_OK(upsert_attachment_row(db(), row));
    }

    void add_segment(AttachmentSegmentRow row) { ASSERT_OK(insert_attachment_segment(db(), row)); }

    // Builds a row without storing it, so that a test can set more fields before add_segment. The
    // id joins attachment and ordinal, as in "att_1:0", so an ordinal may be used once per
    // attachment. The default label and locator differ, which makes the section read "Page 1
    // (page:1)".
    AttachmentSegmentRow segment(const std::string& attachment_id, int64_t ordinal, const std::string& content,
                                 const std::string& label = "Page 1", const std::string& locator = "page:1") {
        AttachmentSegmentRow row;
        row.id = attachment_id + ":" + std::to_string(ordinal);
        row.attachment_id = attachment_id;
        row.ordinal = ordinal;
        row.label = label;
        row.locator = locator;
        row.content = content;
        return row;
    }

    void sql(const std::string& text) { ASSERT_OK(execute_statements(db(), text)); }

    Result<std::optional<RetrievedContext>> retrieve(std::string_view query, const RetrievalPolicy& policy) {
        return apply_retrieval_policy(db(), query, policy);
    }

    // The pruned segment search answers exactly as ranking every match does.
    template <size_t N>
    void expect_pruned_search_ranks_every_match(const char* const (&queries)[N], std::initializer_list<int64_t> limits) {
        for (const char* query : queries) {
            for (int64_t limit : limits) {
                SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit));
                // The exhaustive ranking is the reference, run with the same query and limit on
                // unchanged data. The equality below covers the order as well as the rows, so a
                // tie broken differently fails.
                auto expected = search_attachment_segments(db(), query, limit, SegmentRanking::EveryMatch);
                ASSERT_TRUE(expected.ok()) << expected.error().to_string();
                auto best = search_attachment_segments(db(), query, limit);
                ASSERT_TRUE(best.ok()) << best.error().to_string();
                EXPECT_EQ(best.value(), expected.value());
            }
        }
    }

    testing::RunsDatabase m_db;
};

RetrievalPolicy policy_of(RunOperation operation) {
    return policy_for({operation, "r", IntentConfidence::High, ResolutionTier::ScopedLlm, std::nullopt});
}

// Most values are read from the policy, so a test that alters one gets the altered values in its
// expectation. The field order counts, because events are compared as whole lines.
LogEvent policy_applied(const RetrievalPolicy& p, const std::string& secondary, const std::string& forbidden) {
    return {"retrieval",
            "policy_applied",
            {{"policy_id", std::string(p.policy_id)},
             {"operation", std::string(p.operation_name)},
             {"primary_domain", std::string(p.primary_domain)},
             {"secondary_domains", secondary},
             {"forbidden_domains", forbidden},
             {"retrieval_mode", std::string(retrieval_mode_name(p.retrieval_mode))},
             {"allow_attachment_context", p.allow_attachment_context ? "true" : "false"},
             {"candidate_limit", std::to_string(p.candidate_limit)},
             {"context_max_chars", std::to_string(p.context_max_chars)}}};
}

// Second event of a retrieval that is not blank. Here the mode comes before the domains, while in
// policy_applied it comes after them.
LogEvent mode_enforced(const RetrievalPolicy& p, const std::string& secondary, const std::string& forbidden) {
    return {"retrieval",
            "mode_enforced",
            {{"policy_id", std::string(p.policy_id)},
             {"operation", std::string(p.operation_name)},
             {"retrieval_mode", std::string(retrieval_mode_name(p.retrieval_mode))},
             {"primary_domain", std::string(p.primary_domain)},
             {"secondary_domains", secondary},
             {"forbidden_domains", forbidden}}};
}

TEST_F(SourceExcerptsTest, BlankQueryLogsNothing) {
    // The third query is U+2003, the em space, in UTF-8: blankness is judged by Unicode white
    // space and not by ASCII alone. SemanticQuery would let a real query through, so the empty log
    // shows that the blank test comes before policy_applied is written.
    for (const char* query : {"", "  \n\t", "\xE2\x80\x83"}) {
        testing::LogCapture log;
        ASSERT_OK_AND_ASSIGN(auto got, retrieve(query, policy_of(RunOperation::SemanticQuery)));
        EXPECT_FALSE(got);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(SourceExcerptsTest, ForbiddenDomainWinsOverAnAllowingPolicy) {
    RetrievalPolicy p = policy_of(RunOperation::SemanticQuery);
    // SemanticQuery allows attachment context and forbids nothing by itself. Naming "attachments"
    // alone is enough to block the attempt on "attachment_segments"; the journal policy in the
    // next test shows the same for the other name.
    p.forbidden_domains = {"attachments"};
    testing::LogCapture log;
    ASSERT_OK_AND_ASSIGN(auto got, retrieve("  invoice totals  ", p));
    EXPECT_FALSE(got);
    // The query is trimmed before it is counted: 14 is "invoice totals" without its four outer
    // spaces. There is no query_compiled event, since the refusal comes before the terms are
    // sorted.
    EXPECT_EQ(log.lines(), testing::expected_lines({
                               policy_applied(p, "attachment_segments", "attachments"),
                               mode_enforced(p, "attachment_segments", "attachments"),
                               {"orchestration",
                                "domain_suppressed",
                                {{"policy_id", "semantic_query_v1"},
                                 {"operation", "semantic_query"},
                                 {"attempted_domain", "attachment_segments"},
                                 {"primary_domain", "notes"},
                                 {"forbidden_domains", "attachments"},
                                 {"retrieval_mode", "broad_semantic"},
                                 {"reason", "forbidden_domain"}}},
                               {"retrieval",
                                "attachment_context_suppressed",
                                {{"policy_id", "semantic_query_v1"},
                                 {"operation", "semantic_query"},
                                 {"reason", "forbidden_domain"},
                                 {"query_chars", "14"}}},
                           }));
}

TEST_F(SourceExcerptsTest, SuppressionReasons) {
    struct Case {
        const char* name;
        RunOperation operation;
        std::optional<RetrievalMode> mode;
        std::optional<bool> allow;
        bool clear_forbidden;
        const char* reason;
    };
    // The gates run in the order forbidden domain, mode, permission, and the first that objects
    // gives the reason. TaskEdit is also deterministic_only, yet it reports forbidden_domain. With
    // the forbidden list cleared, TaskQuery gets as far as deterministic_only, and ProjectQuery,
    // whose semantic mode passes, as far as operation_contract. The last case shows that an
    // allowing flag does not override mode none.
    const Case cases[] = {
        {"task policy", RunOperation::TaskEdit, {}, {}, false, "forbidden_domain"},
        {"journal policy", RunOperation::JournalAppend, {}, {}, false, "forbidden_domain"},
        {"mode none", RunOperation::JournalAppend, {}, {}, true, "retrieval_mode_none"},
        {"deterministic only", RunOperation::TaskQuery, {}, {}, true, "deterministic_only"},
        {"semantic but not allowed", RunOperation::ProjectQuery, {}, {}, true, "operation_contract"},
        {"mode none even when allowed", RunOperation::SemanticQuery, RetrievalMode::None, true, false, "retrieval_mode_none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetrievalPolicy p = policy_of(c.operation);
        if (c.mode) p.retrieval_mode = *c.mode;
        if (c.allow) p.allow_attachment_context = *c.allow;
        if (c.clear_forbidden) p.forbidden_domains.clear();
        testing::LogCapture log;
        ASSERT_OK_AND_ASSIGN(auto got, retrieve("quarterly invoice totals", p));
        EXPECT_FALSE(got);
        auto lines = log.lines();
        // The four are policy_applied, mode_enforced, domain_suppressed and
        // attachment_context_suppressed. The query's 24 characters are 9 + 7 + 6 letters and two
        // spaces.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_NE(lines[2].find(" reason=" + std::string(c.reason)), std::string::npos) << lines[2];
        EXPECT_TRUE(lines[3].ends_with(" reason=" + std::string(c.reason) + " query_chars=24")) << lines[3];
    }
}

TEST_F(SourceExcerptsTest, TooFewHighSignalTerms) {
    add_attachment("att_1", "assets/a.pdf", "a.pdf");
    // The segment holds "today", the query's one content term, so the empty result comes from the
    // threshold and not from a lack of matching text. "tasks" and "due" do not count towards the
    // two required terms, because they are domain terms.
    add_segment(segment("att_1", 0, "what is due today"));
    RetrievalPolicy p = policy_of(RunOperation::GeneralChat);  // requires 2 terms
    testing::LogCapture log;
    ASSERT_OK_AND_ASSIGN(auto got, retrieve("What are my tasks due today?", p));
    EXPECT_FALSE(got);
    EXPECT_EQ(log.lines(), testing::expected_lines({
                               policy_applied(p, "notes,attachment_segments", ""),
                               mode_enforced(p, "notes,attachment_segments", ""),
                               {"retrieval",
                                "query_compiled",
                                {{"policy_id", "general_chat_v1"},
                                 {"operation", "general_chat"},
                                 {"raw_terms", "what,are,my,tasks,due,today"},
                                 {"content_terms", "today"},
                                 {"domain_terms", "tasks,due"},
                                 {"control_terms", "what"},
                                 {"dropped_terms", "are,my"},
                                 {"high_signal_terms", "1"}}},
                               {"retrieval",
                                "attachment_context_suppressed",
                                {{"policy_id", "general_chat_v1"},
                                 {"operation", "general_chat"},
                                 {"reason", "insufficient_high_signal_terms"},
                                 {"high_signal_terms", "1"},
                                 {"required_terms", "2"}}},
                           }));
}

TEST_F(SourceExcerptsTest, StemMatchWithoutSubstringOverlapIsLeftOut) {
    add_attachment("att_1", "assets/garden.pdf", "garden.pdf");
    // The index stems "gardening" and "garden" alike, so the search returns this segment and
    // segment_hits is 1. The overlap check then looks for the term itself in the text, does not
    // find it and excludes the candidate; as it was the only one, the closing event says
    // all_candidates_suppressed.
    add_segment(segment("att_1", 0, "Notes on the garden beds and their soil."));
    RetrievalPolicy p = policy_of(RunOperation::AttachmentQuery);
    testing::LogCapture log;
    ASSERT_OK_AND_ASSIGN(auto got, retrieve("gardening", p));
    EXPECT_FALSE(got);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 5u);
    // Skips policy_applied, mode_enforced and query_compiled.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              testing::expected_lines({
                  {"retrieval",
                   "candidate_decision",
                   {{"policy_id", "attachment_query_v1"},
                    {"operation", "attachment_query"},
                    {"included", "false"},
                    {"reason", "missing_content_signal_overlap"},
                    {"retrieval_kind", "attachment_segment"},
                    {"origin_type", "attachment_segment"},
                    {"file_path", "assets/garden.pdf"},
                    {"label", "Page 1 (page:1)"}}},
                  {"retrieval",
                   "attachment_context",
                   {{"query_chars", "9"},
                    {"strategy", "attachment_segments_fts"},
                    {"segment_hits", "1"},
                    {"candidates", "1"},
                    {"source_refs", "0"},
                    {"context_chars", "0"},
                    {"reason", "all_candidates_suppressed"}}},
              }));
}

TEST_F(SourceExcerptsTest, SegmentExcerptWithExtractionRecord) {
    add_attachment("att_1", "assets/2026-01-02_receipt.pdf", "receipt.pdf", std::nullopt, "Hardware store receipt");
    // The segment below points at this row through extraction_id. The target, the event date and
    // the related daily note come from here; the origin, segment type and extraction source come
    // from the segment.
    sql("INSERT INTO attachment_extractions (id, attachment_id, target_kind, event_date_raw, event_date, "
        "event_date_precision, event_date_confidence, event_date_parse_status, related_daily_note_date, "
        "related_daily_note_path, related_daily_note_page_id) VALUES ('ext_1', 'att_1', 'receipt', '2 Jan 2026', "
        "'2026-01-02', 'day', 'high', 'parsed', '2026-01-02', 'daily/2026-01-02.md', 'pg_0000000000000001')");
    // The markers are part of the stored content and must be gone from the excerpt: 54 characters
    // less two pairs of 7 leaves the 40 that the candidate event reports. Label and locator are
    // equal, so the section is "Totals" and not "Totals (Totals)".
    auto row = segment("att_1", 0, "Total <b>paid</b>: 42.10 for <b>hinges</b> and screws.", "Totals", "Totals");
    row.segment_type = "receipt_total";
    row.origin_type = "structured_extraction";
    row.extraction_id = "ext_1";
    row.extraction_source = "vision";
    row.source_note_page_id = "pg_00000000000000aa";
    add_segment(row);
    testing::LogCapture log;
    ASSERT_OK_AND_ASSIGN(auto got, retrieve("hinges", policy_of(RunOperation::AttachmentQuery)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text,
              "## Retrieved Source Excerpts\n"
              "Use these imported source excerpts when they are relevant. Cite the matching source when you rely on it.\n"
              "\n"
              "### Hardware store receipt\n"
              "- Retrieval: attachment_segment\n"
              "- Origin: structured_extraction\n"
              "- Type: document\n"
              "- Target: receipt\n"
              "- Extraction source: vision\n"
              "- Event date: 2026-01-02 (precision: day, confidence: high, parse: parsed)\n"
              "- Related daily note: daily/2026-01-02.md\n"
              "- Segment: receipt_total\n"
              "- Match: matched receipt_total segment from vision\n"
              "- Saved at: assets/2026-01-02_receipt.pdf\n"
              "- Section: Totals\n"
              "```text\n"
              "Total paid: 42.10 for hinges and screws.\n"
              "```");
    ASSERT_EQ(got->source_refs.size(), 1u);
    const SourceRef& ref = got->source_refs[0];
    EXPECT_EQ(ref.kind, "attachment-source");
    EXPECT_EQ(ref.label, "Hardware store receipt");
    // pageId and relatedPageId stay empty although two page ids are known, because those have
    // fields of their own: sourceNotePageId and relatedDailyNotePageId.
    EXPECT_EQ(ref.pageId, std::nullopt);
    EXPECT_EQ(ref.attachmentId, "att_1");
    EXPECT_EQ(ref.locatorLabel, "Totals");
    EXPECT_EQ(ref.locatorValue, "Totals");
    EXPECT_EQ(ref.segmentId, "att_1:0");
    EXPECT_EQ(ref.extractionId, "ext_1");
    EXPECT_EQ(ref.sourceNotePageId, "pg_00000000000000aa");
    EXPECT_EQ(ref.relatedPageId, std::nullopt);
    EXPECT_EQ(ref.eventDateRaw, "2 Jan 2026");
    EXPECT_EQ(ref.relatedDailyNotePageId, "pg_0000000000000001");
    EXPECT_EQ(ref.matchReason, "matched receipt_total segment from vision");

    auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    // Each candidate gives a candidate event and then its decision, and the summary closes the
    // log. context_chars counts characters of the whole text, headings included, so it is computed
    // from the result.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              testing::expected_lines({
                  {"retrieval",
                   "candidate",
                   {{"index", "1"},
                    {"retrieval_kind", "attachment_segment"},
                    {"origin_type", "structured_extraction"},
                    {"segment_type", "receipt_total"},
                    {"source_kind", "document"},
                    {"target_kind", "receipt"},
                    {"extraction_source", "vision"},
                    {"file_path", "assets/2026-01-02_receipt.pdf"},
                    {"label", "Totals"},
                    {"locator", "Totals"},
                    {"event_date", "2026-01-02"},
                    {"event_date_raw", "2 Jan 2026"},
                    {"event_date_precision", "day"},
                    {"event_date_confidence", "high"},
                    {"event_date_parse_status", "parsed"},
                    {"related_daily_note_path", "daily/2026-01-02.md"},
                    {"match_reason", "matched receipt_total segment from vision"},
                    {"matched_terms", "hinges"},
                    {"content_chars", "54"},
                    {"excerpt_chars", "40"}}},
                  {"retrieval",
                   "candidate_decision",
                   {{"policy_id", "attachment_query_v1"},
                    {"operation", "attachment_query"},
                    {"included", "true"},
                    {"reason", "high_signal_term_match"},
                    {"retrieval_kind", "attachment_segment"},
                    {"origin_type", "structured_extraction"},
                    {"matched_terms", "hinges"},
                    {"file_path", "assets/2026-01-02_receipt.pdf"},
                    {"label", "Totals"}}},
                  {"retrieval",
                   "attachment_context",
                   {{"query_chars", "6"},
                    {"strategy", "attachment_segments_fts"},
                    {"segment_hits", "1"},
                    {"candidates", "1"},
                    {"source_refs", "1"},
                    {"context_chars", std::to_string(utf8_char_count(got->text))}}},
              }));
}

TEST_F(SourceExcerptsTest, SectionLabelAndMatchReason) {
    struct Case {
        const char* label;
        const char* locator;
        const char* section;
    };
    // A blank label, spaces included, yields to the locator, a blank locator is left off, and
    // equal values are written once. Trimming serves only the test for blankness: the leading
    // space of " Intro" survives.
    const Case cases[] = {
        {"", "page:3", "page:3"},           {"  ", "page:3", "page:3"},
        {"Intro", " ", "Intro"},            {"Intro", "Intro", "Intro"},
        {"Intro", "page:3", "Intro (page:3)"}, {" Intro", "page:3", " Intro (page:3)"},
    };
    // One word for each of the six cases. The iterations share a database, so a word of its own
    // makes each query find only the attachment just added. A seventh case needs a seventh word,
    // or words[n] reads past the end.
    const char* words[] = {"apricot", "bramble", "cedar", "damson", "elder", "fennel"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        std::string word = words[n];
        std::string id = "att_" + std::to_string(n++);
        add_attachment(id, "assets/" + id + ".pdf", id + ".pdf", std::nullopt, std::nullopt, "ebook");
        add_segment(segment(id, 0, "about the " + word, c.label, c.locator));
        ASSERT_OK_AND_ASSIGN(auto got, retrieve(word, policy_of(RunOperation::AttachmentQuery)));
        ASSERT_TRUE(got);
        ASSERT_FALSE(got->source_refs.empty());
        const SourceRef& ref = got->source_refs[0];
        EXPECT_EQ(ref.attachmentId, id);
        EXPECT_EQ(ref.locatorLabel, c.section);
        EXPECT_EQ(ref.kind, "ebook-source");
        // Without an extraction source the reason ends after "segment", and without an extraction
        // record the date fields read "unknown" and "missing".
        EXPECT_EQ(ref.matchReason, "matched document segment");
        EXPECT_EQ(ref.extractionSource, std::nullopt);
        EXPECT_EQ(ref.eventDatePrecision, "unknown");
        EXPECT_EQ(ref.eventDateParseStatus, "missing");
        EXPECT_NE(got->text.find("\n- Section: " + std::string(c.section) + "\n"), std::string::npos);
    }
}

TEST_F(SourceExcerptsTest, FallsBackToWholeAttachmentText) {
    // Neither attachment has segments, so the segment search comes back empty and the whole
    // extracted text is searched. Only the first holds the query words, hence one candidate from
    // two rows.
    add_attachment("att_1", "assets/letter.pdf", "letter.pdf", "Dear tenant, the boiler inspection is on Friday.");
    add_attachment("att_2", "assets/other.pdf", "other.pdf", "Nothing about that here.");
    RetrievalPolicy p = policy_of(RunOperation::AttachmentQuery);
    testing::LogCapture log;
    ASSERT_OK_AND_ASSIGN(auto got, retrieve("boiler inspection", p));
    ASSERT_TRUE(got);
    EXPECT_NE(got->text.find("### letter.pdf\n- Retrieval: legacy_attachment_text\n- Origin: legacy_attachment\n"
                             "- Type: legacy_attachment\n- Match: legacy attachment FTS fallback; no canonical segments "
                             "matched\n- Saved at: assets/letter.pdf\n- Section: legacy extracted text\n```text\n"
                             "Dear tenant, the boiler inspection is on Friday.\n```"),
              std::string::npos)
        << got->text;
    ASSERT_EQ(got->source_refs.size(), 1u);
    EXPECT_EQ(got->source_refs[0].retrievalKind, "legacy_attachment_text");
    EXPECT_EQ(got->source_refs[0].locatorValue, "attachments_fts");
    EXPECT_EQ(got->source_refs[0].segmentId, std::nullopt);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    // Comes right after query_compiled. The limit of 2 is the policy's fallback_limit, not its
    // candidate_limit of 3.
    EXPECT_EQ(lines[3], testing::expected_line({"retrieval",
                                                "fallback",
                                                {{"reason", "no_segment_candidates"},
                                                 {"strategy", "attachments_fts"},
                                                 {"limit", "2"}}}));
    EXPECT_NE(lines.back().find("retrieval.attachment_context query_chars=17 strategy=attachments_fts segment_hits=0 "
                                "candidates=1 source_refs=1 context_chars="),
              std::string::npos)
        << lines.back();

    // Nothing in either index: none, with the fallback's own closing event.
    testing::LogCapture second;
    ASSERT_OK_AND_ASSIGN(auto none, retrieve("plumbing", p));
    EXPECT_FALSE(none);
    // There is no reason field here, unlike the all_candidates_suppressed case, where the search
    // did have a hit.
    EXPECT_EQ(second.lines().back(), testing::expected_line({"retrieval",
                                                             "attachment_context",
                                                             {{"query_chars", "8"},
                                                              {"strategy", "attachments_fts"},
                                                              {"segment_hits", "0"},
                                                              {"candidates", "0"},
                                                              {"source_refs", "0"},
                                                              {"context_chars", "0"}}}));
}

// Text of `chars` characters with the query word `count` times among 40 words in all, so that the
// full-text rank orders segments by `count` alone.
std::string ranked_content(int count, size_t chars) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += i < count ? "zephyr " : "w ";
    // The run of q is one word however long it is, so padding sets the length in characters
    // without changing the word count. `chars` must exceed what the loop wrote, or the unsigned
    // subtraction wraps: with count 4 that is 4 * 7 + 36 * 2 = 100 characters.
    text += std::string(chars - text.size() - 1, 'q') + ".";
    return text;
}

TEST_F(SourceExcerptsTest, CharacterBudget) {
    RetrievalPolicy p = policy_of(RunOperation::AttachmentQuery);
    // Raised from 3, so that the fourth candidate is turned down by the character budget and not
    // by the candidate limit.
    p.candidate_limit = 5;
    p.context_max_chars = 2500;
    // Every excerpt's lines besides the excerpt, with their line feeds.
    const size_t overhead = std::string("\n\n### s.pdf\n- Retrieval: attachment_segment\n- Origin: attachment_segment\n"
                                        "- Type: document\n- Segment: document\n- Match: matched document segment\n"
                                        "- Saved at: assets/s0.pdf\n- Section: Page 1 (page:1)\n```text\n\n```")
                                .size();
    const size_t first = 1100;
    // 133 is the heading line with its line feed (29) plus the instruction line (104); the two
    // line feeds after it belong to the first block's overhead. With an overhead of 209, this
    // excerpt has 2480 - 133 - 418 - 1100 = 829 characters, which leaves 20 of the 2500 for the
    // third.
    const size_t second = 2480 - 133 - 2 * overhead - first;  // the text then holds 2480 characters
    const size_t sizes[] = {first, second, 400, 400};
    for (int i = 0; i < 4; ++i) {
        std::string id = "att_" + std::to_string(i);
        // The shared title and paths of one length give each block the same overhead, and 4 - i
        // occurrences of the word rank the segments in the order s0 to s3.
        add_attachment(id, "assets/s" + std::to_string(i) + ".pdf", "s.pdf");
        add_segment(segment(id, 0, ranked_content(4 - i, sizes[i])));
    }
    testing::LogCapture log;
    ASSERT_OK_AND_ASSIGN(auto got, retrieve("zephyr", p));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->source_refs.size(), 3u);
    // The blocks share one heading, so the search starts at the second block's path to land on the
    // third block.
    size_t third_block = got->text.find("\n\n### s.pdf", got->text.find("assets/s1.pdf"));
    ASSERT_NE(third_block, std::string::npos);
    EXPECT_EQ(utf8_char_count(got->text.substr(0, third_block)), 2480u);
    // The third still gets 160 characters and an ellipsis; the block ends above the budget.
    EXPECT_TRUE(got->text.ends_with(ranked_content(2, 400).substr(0, 160) + "\xE2\x80\xA6\n```"));
    // 2480 + 209 + 160 and the ellipsis make 2850, so the budget is no hard cap on the length of
    // the text.
    EXPECT_GT(utf8_char_count(got->text), 2500u);

    std::vector<std::string> decisions;
    for (const auto& line : log.lines())
        if (line.find("candidate_decision") != std::string::npos) decisions.push_back(line);
    ASSERT_EQ(decisions.size(), 4u);
    EXPECT_NE(decisions[2].find("included=true"), std::string::npos);
    EXPECT_EQ(decisions[3], testing::expected_line({"retrieval",
                                                    "candidate_decision",
                                                    {{"policy_id", "attachment_query_v1"},
                                                     {"operation", "attachment_query"},
                                                     {"included", "false"},
                                                     {"reason", "context_budget_exhausted"},
                                                     {"retrieval_kind", "attachment_segment"},
                                                     {"origin_type", "attachment_segment"},
                                                     {"file_path", "assets/s3.pdf"},
                                                     {"label", "Page 1 (page:1)"}}}));
}

TEST_F(SourceExcerptsTest, RepeatedSourceGivesTwoExcerptsOneReference) {
    add_attachment("att_1", "assets/manual.pdf", "manual.pdf");
    add_segment(segment("att_1", 0, "Descale the kettle monthly."));
    // The same passage found twice: both excerpts are shown, the source is referenced once.
    ASSERT_OK_AND_ASSIGN(auto found, retrieve("descale kettle", policy_of(RunOperation::SemanticQuery)));
    ASSERT_TRUE(found);
    // Repeats by hand, in field order, what the search gives for this segment. The comparison of
    // the references at the end would expose a difference in the fields they carry.
    ExcerptCandidate candidate = candidate_from_segment_row(SegmentSearchRow{
        "att_1:0", "att_1", "assets/manual.pdf", "manual.pdf", "application/pdf", "document", {}, {}, {}, {}, {},
        "unknown", "unknown", "missing", {}, {}, {}, {}, "attachment_segment", "document", {}, {}, {}, {}, {}, {},
        "Page 1", "page:1", "Descale the kettle monthly.", ""});
    RetrievedContext twice = excerpt_context({candidate, candidate}, {"descale", "kettle"},
                                             policy_of(RunOperation::SemanticQuery));
    // The repeated part starts at the block's leading line feeds, so the heading and the
    // instruction stand once at the top and not before each excerpt.
    EXPECT_EQ(twice.text, found->text + found->text.substr(found->text.find("\n\n### manual.pdf")));
    ASSERT_EQ(twice.source_refs.size(), 1u);
    EXPECT_EQ(twice.source_refs, found->source_refs);
}

TEST_F(SourceExcerptsTest, DatabaseErrorIsReturned) {
    // The segment search needs this table even when no segment exists. SQLite's message comes back
    // unchanged, and neither an empty result nor the fallback hides it.
    sql("DROP TABLE attachment_extractions");
    auto got = retrieve("descale kettle", policy_of(RunOperation::SemanticQuery));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "no such table: attachment_extractions");
}

// The search that scores only the rows that can still rank must give what ranking every match
// gives: the same segments in the same order, on data full of equal scores, with a segment whose
// attachment row is missing among the best matches.
TEST_F(SourceExcerptsTest, SegmentSearchAgreesWithRankingEveryMatch) {
    const std::vector<std::string> words = {"river", "stone", "harbor", "lantern", "meadow", "copper",
                                            "orchard", "quartz", "willow", "zenith", "ember", "glacier"};
    std::mt19937 rng(11);
    auto text = [&](size_t n, size_t vocabulary) {
        std::string out;
        // With a vocabulary of 6 the draw stays within "river" to "copper", so "orchard" to
        // "glacier" come only from draws over all 12 words.
        for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + words[rng() % vocabulary];
        return out;
    };
    for (int a = 0; a < 30; ++a) {
        const std::string id = "att_" + std::to_string(a);
        add_attachment(id, "assets/" + id + ".pdf", id + ".pdf");
        // Ordinals 0, 4 and 8 have 8 to 37 words and the other nine have 20; ordinals 0, 3, 6 and
        // 9 draw on the full list. Labels on 0, 5 and 10 start with "The", a word that no content
        // here holds and that one query below asks for.
        for (int s = 0; s < 12; ++s) {
            // Most segments share one length, so scores tie; rarer words sit only in some.
            auto row = segment(id, s, text(s % 4 ? 20 : 8 + size_t(rng() % 30), s % 3 ? 6 : words.size()),
                               s % 5 ? "Page " + std::to_string(s + 1) : "The " + words[rng() % words.size()]);
            add_segment(row);
        }
    }
    // With enforcement off, SQLite accepts a segment whose attachment does not exist. Its few
    // words are mostly "zenith" and "glacier", so it scores high and would take a real result's
    // place if the search cut to the limit before noticing the missing row.
    sql("PRAGMA foreign_keys=OFF");
    add_segment(segment("att_gone", 0, "zenith zenith zenith zenith glacier glacier ember"));
    sql("PRAGMA foreign_keys=ON");

    const char* queries[] = {"river", "zenith", "zenith glacier", "river stone harbor", "ember quartz willow",
                             "missingword", "missingword zenith", "lantern meadow copper orchard quartz willow",
                             "The", "river zenith"};
    // At limit 1 a single tie can decide the answer; 1000 is more than the 361 segments stored, so
    // there nothing may be cut off.
    expect_pruned_search_ranks_every_match(queries, {1, 2, 5, 12, 40, 1000});
    // The missing attachment's segment matches but never comes back.
    auto zenith = search_attachment_segments(db(), "zenith", 1000);
    ASSERT_TRUE(zenith.ok());
    for (const auto& c : zenith.value()) EXPECT_NE(c.attachment_id, "att_gone");
}

// The same on long segments (positions past a one-byte varint), words that share a stem, words
// outside ASCII, and segments deleted and rewritten, so rowids have gaps and sizes change: sizes
// are read only for the rows that can still rank, from how far their words reach.
TEST_F(SourceExcerptsTest, SegmentSearchAgreesOnLongAndRewrittenSegments) {
    const std::vector<std::string> common = {"the", "river", "stone", "run", "harbor"};
    const std::vector<std::string> rare = {"runs", "running", "caf\xC3\xA9", "na\xC3\xAFve", "zenith", "ember", "glacier"};
    std::mt19937 rng(7);
    auto text = [&](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out += i ? " " : "";
            // About one word in twelve comes from the rare list, where "runs" and "running" share
            // the stem of the common "run".
            out += rng() % 12 ? common[rng() % common.size()] : rare[rng() % rare.size()];
        }
        return out;
    };
    for (int a = 0; a < 12; ++a) {
        const std::string id = "att_" + std::to_string(a);
        add_attachment(id, "assets/" + id + ".pdf", id + ".pdf");
        for (int s = 0; s < 20; ++s) {
            // Ordinals divisible by 3 can have up to 602 words and the others up to 62, so only
            // the former reach positions above 127, the largest value that fits a one-byte varint.
            add_segment(segment(id, s, text(3 + rng() % (s % 3 ? 60 : 600)),
                                s % 4 ? "Page " + std::to_string(s) : "The " + rare[rng() % rare.size()]));
        }
    }
    // Removes ordinals 2, 7, 12 and 17 of each attachment, 48 of the 240 rows. The update then
    // reaches ordinals 3 and 10, as 17 is already gone, and adds three words to each.
    sql("DELETE FROM attachment_segments WHERE ordinal % 5 = 2");
    sql("UPDATE attachment_segments SET content = content || ' zenith the zenith' WHERE ordinal % 7 = 3");

    const char* queries[] = {"run", "running", "run runs running", "zenith", "the", "caf\xC3\xA9 river",
                             "the river stone run harbor", "glacier na\xC3\xAFve ember zenith", "The"};
    expect_pruned_search_ranks_every_match(queries, {1, 3, 20, 100, 1000});
}

// A word in most segments has bm25's least idf and is first ranked without its instances; where
// the other words tie segments (same counts, same length) its instances alone order them, and a
// segment without it still ranks. "common" is in 31 of 40 segments, "rare" in 10, "other" in 5.
TEST_F(SourceExcerptsTest, SegmentSearchOrdersTiesByAWordInMostSegments) {
    add_attachment("att_0", "assets/att_0.pdf", "att_0.pdf");
    // "common" instances in the "rare" segments, against their order: ties among them too.
    const int rare_commons[] = {2, 0, 3, 1, 3, 0, 2, 1, 2, 3};
    // Fills each text up to ten words, so that length cannot separate the scores. `words` must be
    // the count already in the text; it stays at five or below here.
    auto padded = [](std::string text, int words) {
        for (int i = words; i < 10; ++i) text += " pad";
        return text;
    };
    for (int s = 0; s < 40; ++s) {
        std::string text;
        int words = 0;
        auto add = [&](const char* word, int times) {
            for (int i = 0; i < times; ++i, ++words) text += (words ? " " : "") + std::string(word);
        };
        if (s < 10) {
            add("rare", 1);
            add("common", rare_commons[s]);
        } else {
            // The multiples of 4 from 12 to 36 are seven segments without the word, so 30 - 7 + 8
            // = 31 segments hold it. The idf is the logarithm of (40 - 31 + 0.5) / (31 + 0.5),
            // about 0.30, which is negative, and FTS5's bm25 uses a tiny positive value instead.
            add("common", s % 4 == 0 ? 0 : 1 + s % 3);
            if (s >= 20 && s < 25) add("other", 1 + s % 2);
        }
        add_segment(segment("att_0", s, padded(text, words), "Part", "part"));
    }
    // The frequent word stands first, in the middle and last, so the pruning meets it in different
    // places; "missingword" adds a term without matches.
    const char* queries[] = {"rare common", "common rare", "rare common other", "other common", "common",
                             "rare", "missingword common", "other rare common missingword"};
    expect_pruned_search_ranks_every_match(queries, {1, 2, 3, 5, 8, 10, 15, 40});
}

TEST(StripHighlightMarkers, Cases) {
    // Removal goes by exact text and not by pairs: a doubled opening marker goes, the unfinished
    // "</b" stays, and upper-case tags are not recognised.
    EXPECT_EQ(strip_highlight_markers("a <b>b</b> c"), "a b c");
    EXPECT_EQ(strip_highlight_markers("<b><b></b>x</b"), "x</b");
    EXPECT_EQ(strip_highlight_markers("<B>kept</B>"), "<B>kept</B>");
}

TEST(TruncateChars, Cases) {
    struct Case {
        const char* text;
        size_t n;
        const char* want;
    };
    // Trimming comes before counting, so "  abc  " fits into 3. Counting is by character and not
    // by byte: four two-byte letters cut at 2 keep four bytes. The ellipsis comes on top of n, so
    // a shortened result can have n + 1 characters, and with n = 0 it is the ellipsis alone.
    const Case cases[] = {
        {"  abc  ", 3, "abc"},
        {"abcd", 3, "abc\xE2\x80\xA6"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
        {"", 0, ""},
        {"a", 0, "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(truncate_chars(c.text, c.n), c.want);
    }
}

}  // namespace
}  // namespace halvo
