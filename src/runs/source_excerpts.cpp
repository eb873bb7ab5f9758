/*
 * Finds passages of imported attachments that match a query and turns them into a prompt block
 * with source references. apply_retrieval_policy drives it: the policy may suppress the search,
 * the query is split into term classes, and only the content terms are searched, first over
 * segments and then, if none match, over whole attachments. Both searches yield ExcerptCandidate
 * values, so excerpt_context treats them alike when it filters by matched terms, keeps to the
 * character budget and builds the references. Outcomes are logged along the way, and an empty
 * optional means there is nothing to add to the prompt.
 */
#include "runs/source_excerpts.h"

#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/text_trim.h"
#include "core/utf8.h"
#include "dev_log/dev_log.h"
#include "index/fts_top_rows.h"
#include "index/read_transaction.h"
#include "index/search_fts.h"
#include "index/statement_cache.h"
#include "runs/query_terms.h"
#include "runs/run_helpers.h"
#include "runs/run_text.h"

namespace halvo {

namespace {

// The 29 columns of a segment row read from its tables, and those tables (`s`, `a`, `e`).
constexpr std::string_view k_segment_columns =
    "SELECT s.id, s.attachment_id, a.file_path, a.original_name, a.mime_type, "
    "COALESCE(s.source_kind, a.source_kind), a.source_title, a.source_author, e.target_kind, e.event_date_raw, "
    "e.event_date, COALESCE(e.event_date_precision, 'unknown'), COALESCE(e.event_date_confidence, 'unknown'), "
    "COALESCE(e.event_date_parse_status, 'missing'), e.related_daily_note_date, e.related_daily_note_path, "
    "e.related_daily_note_page_id, s.extraction_source, s.origin_type, s.segment_type, s.extraction_id, "
    "s.content_hash, s.provenance_json, s.source_note_page_id, s.related_page_id, s.related_note_path, s.label, "
    "s.locator, s.content, ";
// The inner join drops a segment whose attachment row is missing. The left join keeps one without
// an extraction, which is why the event date precision, confidence and parse status above have
// COALESCE defaults.
constexpr std::string_view k_segment_joins =
    "JOIN attachments a ON s.attachment_id=a.id LEFT JOIN attachment_extractions e ON s.extraction_id=e.id ";

// Ranks every match with bm25 before the limit; kept for what the pruned ranking cannot take. The
// full-text table takes the match expression as ?1.
std::string segment_search_sql() {
    return std::string(k_segment_columns) +
           "snippet(attachment_segments_fts, 0, '<b>', '</b>', '\xE2\x80\xA6', 20) AS snippet "
           "FROM attachment_segments_fts fts JOIN attachment_segments s ON fts.rowid=s.rowid " +
           std::string(k_segment_joins) + "WHERE attachment_segments_fts MATCH ?1 ORDER BY rank LIMIT ?2";
}

// One ranked row by its rowid ?1, which the ranking found matching; no row when its segment or
// attachment row is missing, as the join above drops it. The snippet, which no caller reads, is
// left empty: computing it needs the full-text match again, which for common words cost more than
// the whole ranking.
std::string segment_row_sql() {
    // The empty literal keeps a value at column 29, so read_segment_search_row can read the rows
    // of both statements.
    return std::string(k_segment_columns) + "'' AS snippet FROM attachment_segments s " + std::string(k_segment_joins) +
           "WHERE s.rowid=?1";
}

constexpr std::string_view k_header = "## Retrieved Source Excerpts";
constexpr std::string_view k_instruction =
    "Use these imported source excerpts when they are relevant. Cite the matching source when you rely on it.";
// Bounds on the length of one excerpt in characters; excerpt_context applies them to whatever is
// left of the policy's budget.
constexpr size_t k_min_excerpt_chars = 160;
constexpr size_t k_max_excerpt_chars = 1200;

template <typename List>
std::string joined(const List& items) {
    return fmt::format("{}", fmt::join(items, ","));
}

std::string_view or_empty(const std::optional<std::string>& value) { return value ? std::string_view(*value) : ""; }

// The policy's identity as every event of the call starts with it.
LogFields policy_fields(const RetrievalPolicy& policy) {
    return {log_field("policy_id", policy.policy_id), log_field("operation", policy.operation_name)};
}

void log_retrieval(std::string_view event, LogFields fields) {
    dev_log_write(LogLevel::Info, "retrieval", event, fields);
}

// The reason attachment context is off for this policy, or none when it may be retrieved.
std::optional<std::string_view> suppression_reason(const RetrievalPolicy& policy) {
    // Checked first, so a policy that forbids attachments reports "forbidden_domain" even when its
    // mode or its allow flag would also turn retrieval off. Forbidding either name is enough.
    for (auto domain : policy.forbidden_domains)
        if (domain == "attachments" || domain == "attachment_segments") return "forbidden_domain";
    if (policy.retrieval_mode == RetrievalMode::None) return "retrieval_mode_none";
    if (policy.retrieval_mode == RetrievalMode::DeterministicOnly) return "deterministic_only";
    if (!policy.allow_attachment_context) return "operation_contract";
    return std::nullopt;
}

// Records one suppression twice: under "orchestration" with the domains involved, and under
// "retrieval" with the query's length. The query text itself is not logged here.
void log_suppressed(const RetrievalPolicy& policy, std::string_view reason, size_t query_chars) {
    auto fields = policy_fields(policy);
    fields.push_back(log_field("attempted_domain", "attachment_segments"));
    fields.push_back(log_field("primary_domain", policy.primary_domain));
    fields.push_back(log_field_owned("forbidden_domains", joined(policy.forbidden_domains)));
    fields.push_back(log_field("retrieval_mode", retrieval_mode_name(policy.retrieval_mode)));
    fields.push_back(log_field("reason", reason));
    dev_log_write(LogLevel::Info, "orchestration", "domain_suppressed", fields);
    fields = policy_fields(policy);
    fields.push_back(log_field("reason", reason));
    fields.push_back(log_field_u64("query_chars", query_chars));
    log_retrieval("attachment_context_suppressed", std::move(fields));
}

// Written before the suppression check, so these two events appear for a suppressed policy as well
// as for one that goes on to search.
void log_policy(const RetrievalPolicy& policy) {
    auto fields = policy_fields(policy);
    fields.push_back(log_field("primary_domain", policy.primary_domain));
    fields.push_back(log_field_owned("secondary_domains", joined(policy.secondary_domains)));
    fields.push_back(log_field_owned("forbidden_domains", joined(policy.forbidden_domains)));
    fields.push_back(log_field("retrieval_mode", retrieval_mode_name(policy.retrieval_mode)));
    fields.push_back(log_field_bool("allow_attachment_context", policy.allow_attachment_context));
    fields.push_back(log_field_i64("candidate_limit", policy.candidate_limit));
    fields.push_back(log_field_u64("context_max_chars", policy.context_max_chars));
    log_retrieval("policy_applied", std::move(fields));
    fields = policy_fields(policy);
    fields.push_back(log_field("retrieval_mode", retrieval_mode_name(policy.retrieval_mode)));
    fields.push_back(log_field("primary_domain", policy.primary_domain));
    fields.push_back(log_field_owned("secondary_domains", joined(policy.secondary_domains)));
    fields.push_back(log_field_owned("forbidden_domains", joined(policy.forbidden_domains)));
    log_retrieval("mode_enforced", std::move(fields));
}

// The logged high-signal count is the number of content terms, the same number that
// apply_retrieval_policy compares with required_terms.
void log_terms(const RetrievalPolicy& policy, const QueryTermClasses& terms) {
    auto fields = policy_fields(policy);
    fields.push_back(log_field_owned("raw_terms", joined(terms.raw_terms)));
    fields.push_back(log_field_owned("content_terms", joined(terms.content_terms)));
    fields.push_back(log_field_owned("domain_terms", joined(terms.domain_terms)));
    fields.push_back(log_field_owned("control_terms", joined(terms.control_terms)));
    fields.push_back(log_field_owned("dropped_terms", joined(terms.dropped_terms)));
    fields.push_back(log_field_u64("high_signal_terms", terms.content_terms.size()));
    log_retrieval("query_compiled", std::move(fields));
}

Result<std::vector<ExcerptCandidate>> search_segments_ranking_all(sqlite3& db, const std::string& match, int64_t limit) {
    std::vector<ExcerptCandidate> candidates;
    auto statement = TRY(prepare_cached(db, segment_search_sql()));
    TRY(statement->bind_all({match, limit}));
    while (TRY(statement->step())) candidates.push_back(candidate_from_segment_row(TRY(read_segment_search_row(*statement))));
    return candidates;
}

// The best rows of the ranking that have their segment and attachment rows, up to `limit`, best
// first (bm25, then rowid, as ORDER BY rank gives them), widening the ranked set until no row left
// out could rank among them.
Result<std::vector<ExcerptCandidate>> take_best_segments(sqlite3& db, FtsTopRows& ranking, int64_t limit) {
    // A single cached statement fetches the rows one rowid at a time and is reset before each use.
    auto fetch = TRY(prepare_cached(db, segment_row_sql()));
    const size_t wanted = static_cast<size_t>(limit);
    std::vector<ExcerptCandidate> candidates;
    double last_score = 0;
    // The loop ends when the ranking is complete, or when the list is full and no row outside the
    // ranked set can beat its last score. With a limit of 12, finding only 10 usable rows widens
    // the set again; finding 12 still widens it while an unranked row might score better than the
    // twelfth.
    do {
        TRY(ranking.widen());
        // The list is rebuilt from the top after each widening, because newly ranked rows may
        // belong ahead of those taken in the previous pass.
        candidates.clear();
        for (size_t i = 0; i < ranking.row_count() && candidates.size() < wanted; ++i) {
            const ScoredRow row = TRY(ranking.row(i));
            fetch->reset();
            TRY(fetch->bind_all({row.rowid}));
            // A ranked row without its segment or attachment does not use up a place in the limit;
            // the next ranked row is tried instead.
            if (!TRY(fetch->step())) continue;
            candidates.push_back(candidate_from_segment_row(TRY(read_segment_search_row(*fetch))));
            // Rows come best first, so after the inner loop this is the score of the weakest
            // candidate kept, the one an unseen row would have to beat.
            last_score = row.score;
        }
    } while (!ranking.complete() && !(candidates.size() == wanted && ranking.excludes_better_than(last_score)));
    return candidates;
}

}  // namespace

// bm25() over every match where the pruned ranking cannot be used.
Result<std::vector<ExcerptCandidate>> search_attachment_segments(sqlite3& db, const std::string& search_text,
                                                                 int64_t limit, SegmentRanking ranking_kind) {
    const auto tokens = fts_query_tokens(search_text);
    // Text without any usable token has no match expression, so it answers an empty list, not an
    // error.
    if (tokens.empty()) return std::vector<ExcerptCandidate>{};
    // The dereference relies on build_fts_query giving an expression whenever fts_query_tokens
    // gives tokens. Keep the two in agreement when changing either.
    const std::string match = *build_fts_query(search_text);
    // The pruned ranking needs a positive count to fill. Zero and negative limits go to plain SQL,
    // where SQLite returns no rows for LIMIT 0 and treats a negative LIMIT as no limit.
    if (limit <= 0 || ranking_kind == SegmentRanking::EveryMatch) return search_segments_ranking_all(db, match, limit);
    // The ranking and the row fetches are separate statements. One read transaction around them
    // makes them see the same state of the database, so a rowid that was ranked still refers to
    // the same segment when it is fetched.
    ReadTransaction transaction(db);
    const bool own_transaction = TRY(transaction.begin_unless_open());
    // An empty result means the pruned ranking cannot take this query, and the search then falls
    // back to ranking every match inside the same transaction.
    auto ranking =
        TRY(FtsTopRows::start(db, tokens, match, own_transaction, "attachment_segments_fts", RowScores::OrderOnly));
    auto candidates = ranking ? TRY(take_best_segments(db, *ranking, limit))
                              : TRY(search_segments_ranking_all(db, match, limit));
    TRY(transaction.finish());
    return candidates;
}

namespace {

// Joins the two names without repeating either. Label "Chapter 2" with locator "p. 14" gives
// "Chapter 2 (p. 14)"; a blank label gives the locator alone; a blank or identical locator gives
// the label alone.
std::string section_label(const std::string& label, const std::string& locator) {
    if (trim_white_space(label).empty()) return locator;
    if (trim_white_space(locator).empty() || label == locator) return label;
    return fmt::format("{} ({})", label, locator);
}

// Plain substring search over the content, so the term "art" also matches "party". Only ASCII
// letters of the content are lowered and the terms are compared as given, so they must already be
// in lower case to match.
std::vector<std::string> matched_terms_of(const ExcerptCandidate& candidate, const std::vector<std::string>& terms) {
    std::string content = ascii_lower(candidate.content);
    std::vector<std::string> matched;
    for (const auto& term : terms)
        if (content.find(term) != std::string::npos) matched.push_back(term);
    return matched;
}

// Logs the same "candidate_decision" event as log_included, with included set to false, so each
// candidate of a call has one decision in the log.
void log_left_out(const RetrievalPolicy& policy, const ExcerptCandidate& c, std::string_view reason) {
    auto fields = policy_fields(policy);
    fields.push_back(log_field_bool("included", false));
    fields.push_back(log_field("reason", reason));
    fields.push_back(log_field("retrieval_kind", c.retrieval_kind));
    fields.push_back(log_field("origin_type", c.origin_type));
    fields.push_back(log_field("file_path", c.file_path));
    fields.push_back(log_field("label", c.label));
    log_retrieval("candidate_decision", std::move(fields));
}

// Writes two events for a candidate that was used: "candidate" with its full description and
// "candidate_decision" with the policy and the outcome. The index is the position in the candidate
// list counted from 1, so it has gaps where candidates were left out.
void log_included(const RetrievalPolicy& policy, const ExcerptCandidate& c, size_t index,
                  const std::vector<std::string>& matched, size_t excerpt_chars) {
    log_retrieval("candidate",
                  {log_field_u64("index", index), log_field("retrieval_kind", c.retrieval_kind),
                   log_field("origin_type", c.origin_type), log_field("segment_type", or_empty(c.segment_type)),
                   log_field("source_kind", c.source_kind), log_field("target_kind", or_empty(c.target_kind)),
                   log_field("extraction_source", or_empty(c.extraction_source)), log_field("file_path", c.file_path),
                   log_field("label", c.label), log_field("locator", c.locator),
                   log_field("event_date", or_empty(c.event_date)), log_field("event_date_raw", or_empty(c.event_date_raw)),
                   log_field("event_date_precision", c.event_date_precision),
                   log_field("event_date_confidence", c.event_date_confidence),
                   log_field("event_date_parse_status", c.event_date_parse_status),
                   log_field("related_daily_note_path", or_empty(c.related_daily_note_path)),
                   log_field("match_reason", c.match_reason), log_field_owned("matched_terms", joined(matched)),
                   log_field_u64("content_chars", utf8_char_count(c.content)), log_field_u64("excerpt_chars", excerpt_chars)});
    auto fields = policy_fields(policy);
    fields.push_back(log_field_bool("included", true));
    fields.push_back(log_field("reason", "high_signal_term_match"));
    fields.push_back(log_field("retrieval_kind", c.retrieval_kind));
    fields.push_back(log_field("origin_type", c.origin_type));
    fields.push_back(log_field_owned("matched_terms", joined(matched)));
    fields.push_back(log_field("file_path", c.file_path));
    fields.push_back(log_field("label", c.label));
    log_retrieval("candidate_decision", std::move(fields));
}

// Adds one excerpt as a heading, a list of its properties and a fenced text block. The empty first
// element becomes the blank line that separates it from what precedes it. Optional properties that
// are absent get no line.
void append_excerpt_lines(std::vector<std::string>& lines, const ExcerptCandidate& c, const std::string& excerpt) {
    lines.emplace_back();
    lines.push_back(fmt::format("### {}", c.title));
    lines.push_back(fmt::format("- Retrieval: {}", c.retrieval_kind));
    lines.push_back(fmt::format("- Origin: {}", c.origin_type));
    lines.push_back(fmt::format("- Type: {}", c.source_kind));
    if (c.target_kind) lines.push_back(fmt::format("- Target: {}", *c.target_kind));
    if (c.extraction_source) lines.push_back(fmt::format("- Extraction source: {}", *c.extraction_source));
    if (c.event_date || c.event_date_raw) {
        // The parsed date is preferred. When only the raw one exists, the line reads "Event date
        // raw:" and shows that text, with the precision, confidence and parse status following in
        // either case.
        lines.push_back(fmt::format("- Event date{}: {} (precision: {}, confidence: {}, parse: {})",
                                    c.event_date ? "" : " raw", c.event_date ? *c.event_date : *c.event_date_raw,
                                    c.event_date_precision, c.event_date_confidence, c.event_date_parse_status));
    }
    if (c.related_daily_note_path) lines.push_back(fmt::format("- Related daily note: {}", *c.related_daily_note_path));
    if (c.segment_type) lines.push_back(fmt::format("- Segment: {}", *c.segment_type));
    lines.push_back(fmt::format("- Match: {}", c.match_reason));
    lines.push_back(fmt::format("- Saved at: {}", c.file_path));
    lines.push_back(fmt::format("- Section: {}", c.label));
    lines.emplace_back("```text");
    lines.push_back(excerpt);
    lines.emplace_back("```");
}

// Copies the candidate and does not move from it. Any source kind other than "ebook", including
// the one given to fallback candidates, becomes "attachment-source".
SourceRef source_ref_of(const ExcerptCandidate& c) {
    SourceRef ref;
    ref.kind = c.source_kind == "ebook" ? "ebook-source" : "attachment-source";
    ref.label = c.title;
    ref.attachmentId = c.attachment_id;
    ref.filePath = c.file_path;
    ref.locatorLabel = c.label;
    ref.locatorValue = c.locator;
    ref.segmentId = c.segment_id;
    ref.segmentType = c.segment_type;
    ref.extractionId = c.extraction_id;
    ref.extractionSource = c.extraction_source;
    ref.originType = c.origin_type;
    ref.matchReason = c.match_reason;
    ref.retrievalKind = c.retrieval_kind;
    ref.sourceNotePageId = c.source_note_page_id;
    ref.relatedPageId = c.related_page_id;
    ref.relatedNotePath = c.related_note_path;
    ref.eventDateRaw = c.event_date_raw;
    ref.eventDate = c.event_date;
    ref.eventDatePrecision = c.event_date_precision;
    ref.eventDateConfidence = c.event_date_confidence;
    ref.eventDateParseStatus = c.event_date_parse_status;
    ref.relatedDailyNoteDate = c.related_daily_note_date;
    ref.relatedDailyNotePath = c.related_daily_note_path;
    ref.relatedDailyNotePageId = c.related_daily_note_page_id;
    return ref;
}

// The characters of the lines joined with line feeds.
size_t joined_chars(const std::vector<std::string>& lines) {
    // Joining n lines adds n - 1 line feeds. For "ab" and "c" that is 1 + 2 + 1 = 4, the length of
    // "ab\nc". Line feeds inside an excerpt are counted as part of its own element.
    size_t chars = lines.empty() ? 0 : lines.size() - 1;
    for (const auto& line : lines) chars += utf8_char_count(line);
    return chars;
}

// The numbers that every "attachment_context" event of a call shares. segment_hits stays at the
// count of the segment search, so after a fallback it is 0 while candidates holds the number of
// whole-attachment hits.
struct ContextTally {
    size_t query_chars;
    std::string_view strategy;
    size_t segment_hits;
    size_t candidates;
};

void log_context(const ContextTally& tally, size_t source_refs, size_t context_chars,
                 std::optional<std::string_view> reason) {
    LogFields fields = {log_field_u64("query_chars", tally.query_chars), log_field("strategy", tally.strategy),
                        log_field_u64("segment_hits", tally.segment_hits), log_field_u64("candidates", tally.candidates),
                        log_field_u64("source_refs", source_refs), log_field_u64("context_chars", context_chars)};
    if (reason) fields.push_back(log_field("reason", *reason));
    log_retrieval("attachment_context", std::move(fields));
}

}  // namespace

// Removes the tags that a full-text snippet puts around matches: "<b>tax</b> form" becomes "tax
// form". Copying byte by byte keeps UTF-8 intact, because the bytes of a multi-byte character are
// never equal to the ASCII bytes of a tag.
std::string strip_highlight_markers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i).starts_with("<b>")) {
            i += 3;
        } else if (text.substr(i).starts_with("</b>")) {
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Reads by position: the order here must agree with k_segment_columns, with the snippet as column
// 29, and with the field order of SegmentSearchRow, which is filled as an aggregate. Adding or
// moving a column means changing all three together. Columns that may be NULL are read with
// optional_text.
Result<SegmentSearchRow> read_segment_search_row(const Statement& s) {
    return SegmentSearchRow{
        TRY(s.text(0)),           TRY(s.text(1)),           TRY(s.text(2)),           TRY(s.text(3)),
        TRY(s.text(4)),           TRY(s.text(5)),           TRY(s.optional_text(6)),  TRY(s.optional_text(7)),
        TRY(s.optional_text(8)),  TRY(s.optional_text(9)),  TRY(s.optional_text(10)), TRY(s.text(11)),
        TRY(s.text(12)),          TRY(s.text(13)),          TRY(s.optional_text(14)), TRY(s.optional_text(15)),
        TRY(s.optional_text(16)), TRY(s.optional_text(17)), TRY(s.text(18)),          TRY(s.text(19)),
        TRY(s.optional_text(20)), TRY(s.optional_text(21)), TRY(s.optional_text(22)), TRY(s.optional_text(23)),
        TRY(s.optional_text(24)), TRY(s.optional_text(25)), TRY(s.text(26)),          TRY(s.text(27)),
        TRY(s.text(28)),          TRY(s.text(29)),
    };
}

// Takes the row by value so its strings can be moved into the candidate. The order of the steps
// therefore matters: a field must be used for derived text before it is moved away.
ExcerptCandidate candidate_from_segment_row(SegmentSearchRow row) {
    ExcerptCandidate c;
    c.retrieval_kind = "attachment_segment";
    c.origin_type = std::move(row.origin_type);
    c.attachment_id = std::move(row.attachment_id);
    c.file_path = std::move(row.file_path);
    // The source's own title is preferred, and the attachment's original name stands in when there
    // is none.
    c.title = row.source_title ? std::move(*row.source_title) : std::move(row.original_name);
    c.source_kind = std::move(row.source_kind);
    c.event_date_precision = std::move(row.event_date_precision);
    c.event_date_confidence = std::move(row.event_date_confidence);
    c.event_date_parse_status = std::move(row.event_date_parse_status);
    // Must come before the locator is moved on the next line, since the label is built from both.
    c.label = section_label(row.label, row.locator);
    c.locator = std::move(row.locator);
    c.content = std::move(row.content);
    // Reads the segment type and extraction source, which are moved further down. Type "page" with
    // source "ocr" gives "matched page segment from ocr"; without a source it ends at "segment".
    c.match_reason = fmt::format("matched {} segment{}", row.segment_type,
                                 row.extraction_source ? fmt::format(" from {}", *row.extraction_source) : "");
    c.target_kind = std::move(row.target_kind);
    c.event_date_raw = std::move(row.event_date_raw);
    c.event_date = std::move(row.event_date);
    c.related_daily_note_date = std::move(row.related_daily_note_date);
    c.related_daily_note_path = std::move(row.related_daily_note_path);
    c.related_daily_note_page_id = std::move(row.related_daily_note_page_id);
    c.extraction_source = std::move(row.extraction_source);
    c.segment_id = std::move(row.segment_id);
    c.segment_type = std::move(row.segment_type);
    c.extraction_id = std::move(row.extraction_id);
    c.source_note_page_id = std::move(row.source_note_page_id);
    c.related_page_id = std::move(row.related_page_id);
    c.related_note_path = std::move(row.related_note_path);
    return c;
}

// Gives whole-attachment hits the shape of segment candidates, with fixed text where a hit has no
// such information. The fields not set here stay absent, so their lines are omitted from the
// prompt block.
std::vector<ExcerptCandidate> legacy_candidates_from_hits(std::vector<AttachmentSearchHit> hits) {
    std::vector<ExcerptCandidate> candidates;
    candidates.reserve(hits.size());
    for (auto& hit : hits) {
        ExcerptCandidate c;
        c.retrieval_kind = "legacy_attachment_text";
        c.origin_type = "legacy_attachment";
        c.attachment_id = std::move(hit.id);
        c.file_path = std::move(hit.file_path);
        c.title = std::move(hit.original_name);
        c.source_kind = "legacy_attachment";
        c.event_date_precision = "unknown";
        c.event_date_confidence = "unknown";
        c.event_date_parse_status = "missing";
        c.label = "legacy extracted text";
        c.locator = "attachments_fts";
        // The content is only the search's snippet, not the attachment's whole text, so the later
        // term check and the excerpt see no more than that.
        c.content = strip_highlight_markers(hit.snippet);
        c.match_reason = "legacy attachment FTS fallback; no canonical segments matched";
        candidates.push_back(std::move(c));
    }
    return candidates;
}

// Walks the candidates in rank order and adds those that contain a content term while budget
// remains. The text holds at least the header and instruction even if nothing was added, so the
// caller must look at source_refs to know whether anything was found.
RetrievedContext excerpt_context(const std::vector<ExcerptCandidate>& candidates,
                                 const std::vector<std::string>& content_terms, const RetrievalPolicy& policy) {
    std::vector<std::string> lines = {std::string(k_header), std::string(k_instruction)};
    // The header and instruction count against the budget too.
    size_t used = joined_chars(lines);
    RetrievedContext context;
    std::set<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>> keys;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const ExcerptCandidate& c = candidates[i];
        auto matched = matched_terms_of(c, content_terms);
        // A full-text match is not enough: a candidate stays only if one of the terms occurs
        // literally in its content.
        if (matched.empty()) {
            log_left_out(policy, c, "missing_content_signal_overlap");
            continue;
        }
        // Testing before the subtraction below keeps the unsigned difference from wrapping. The
        // loop continues instead of stopping, so that each remaining candidate still gets its
        // decision logged.
        if (policy.context_max_chars <= used) {
            log_left_out(policy, c, "context_budget_exhausted");
            continue;
        }
        // The budget decides whether another excerpt is started and is not a hard cap on the text.
        // With 3000 allowed and 2900 used, the 100 left are raised to 160; with 500 used, the 2500
        // left are lowered to 1200. The property lines and the ellipsis of a cut excerpt come on
        // top.
        size_t limit = std::clamp<uint64_t>(policy.context_max_chars - used, k_min_excerpt_chars, k_max_excerpt_chars);
        std::string excerpt = truncate_chars(strip_highlight_markers(c.content), limit);
        log_included(policy, c, i + 1, matched, utf8_char_count(excerpt));
        append_excerpt_lines(lines, c, excerpt);
        SourceRef ref = source_ref_of(c);
        // Candidates with the same label, path, locator and segment id share one reference, though
        // each keeps its excerpt in the text. The key copies the strings, so the reference can
        // still be moved afterwards.
        if (keys.emplace(ref.label, ref.filePath, ref.locatorValue, ref.segmentId).second)
            context.source_refs.push_back(std::move(ref));
        // Recounted over all lines, so the headings and property lines just added reduce what is
        // left for the next candidate.
        used = joined_chars(lines);
    }

    context.text = fmt::format("{}", fmt::join(lines, "\n"));
    return context;
}

// Runs the checks from cheapest to dearest: blank query, policy, number of content terms, then the
// database searches. An error is returned only when a search fails; each other way of finding
// nothing is a successful empty optional.
Result<std::optional<RetrievedContext>> apply_retrieval_policy(sqlite3& db, std::string_view query,
                                                               const RetrievalPolicy& policy) {
    const std::string_view trimmed = trim_white_space(query);
    // A blank query ends here before any event is logged.
    if (trimmed.empty()) return std::optional<RetrievedContext>{};
    const size_t query_chars = utf8_char_count(trimmed);
    log_policy(policy);
    if (auto reason = suppression_reason(policy)) {
        log_suppressed(policy, *reason, query_chars);
        return std::optional<RetrievedContext>{};
    }

    const QueryTermClasses terms = query_term_classes(trimmed);
    log_terms(policy, terms);
    // With required_terms at 0, a query without content terms passes this check. Its search text
    // is then empty, the segment search answers no candidates, and the fallback is tried.
    if (terms.content_terms.size() < policy.required_terms) {
        auto fields = policy_fields(policy);
        fields.push_back(log_field("reason", "insufficient_high_signal_terms"));
        fields.push_back(log_field_u64("high_signal_terms", terms.content_terms.size()));
        fields.push_back(log_field_u64("required_terms", policy.required_terms));
        log_retrieval("attachment_context_suppressed", std::move(fields));
        return std::optional<RetrievedContext>{};
    }

    // Only the content terms are searched; domain, control and dropped terms appear in the log but
    // do not influence the match.
    const std::string search_text = fmt::format("{}", fmt::join(terms.content_terms, " "));
    auto candidates = TRY(search_attachment_segments(db, search_text, policy.candidate_limit));
    // Built before the fallback so that segment_hits keeps the segment count. The candidate count
    // is filled in once the final list is known.
    ContextTally tally{query_chars, "attachment_segments_fts", candidates.size(), 0};
    // The fallback runs only when the segment search found nothing at all, not when its candidates
    // are later rejected by excerpt_context.
    if (candidates.empty()) {
        log_retrieval("fallback", {log_field("reason", "no_segment_candidates"), log_field("strategy", "attachments_fts"),
                                   log_field_u64("limit", policy.fallback_limit)});
        // The policy's limit is unsigned. Capping it keeps a huge value from turning negative in
        // the conversion, which SQLite would read as no limit.
        auto limit = static_cast<int64_t>(std::min<uint64_t>(policy.fallback_limit, INT64_MAX));
        candidates = legacy_candidates_from_hits(TRY(search_attachments_fts(db, search_text, limit)));
        tally.strategy = "attachments_fts";
        if (candidates.empty()) {
            log_context(tally, 0, 0, std::nullopt);
            return std::optional<RetrievedContext>{};
        }
    }
    tally.candidates = candidates.size();

    RetrievedContext context = excerpt_context(candidates, terms.content_terms, policy);
    // The first candidate included always adds a reference, so an empty list means that every
    // candidate was left out and the text holds nothing but its header and instruction.
    if (context.source_refs.empty()) {
        log_context(tally, 0, 0, "all_candidates_suppressed");
        return std::optional<RetrievedContext>{};
    }
    log_context(tally, context.source_refs.size(), utf8_char_count(context.text), std::nullopt);
    return std::optional<RetrievedContext>(std::move(context));
}

}  // namespace halvo
