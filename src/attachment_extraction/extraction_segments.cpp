/*
 * Turns one extraction row into searchable text: a single retrieval text for the whole extraction,
 * and a list of segments that each carry their own id, locator, content hash and provenance.
 * build_extraction_segments picks the parts that have content, and make_extraction_segment gives
 * each the same identity and metadata copied from the attachment and extraction rows. Nothing here
 * touches the database or keeps state; the results depend on the arguments alone. store_segment_of
 * then narrows a full row to the smaller segment type.
 */
#include "attachment_extraction/extraction_segments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attachment_store/store_text.h"
#include "attachments/text_extraction.h"
#include "core/json_reader.h"
#include "core/sha256.h"

namespace halvo {

namespace {

// Absent and blank are treated alike: both nullopt and "  \n" give false.
bool has_text(const std::optional<std::string>& text) { return text && !trim_unicode_white_space(*text).empty(); }

// Copies the extraction's origin and dating into a JSON object stored with the segment, so a
// segment can be traced without its extraction row. Absent values are written as null, which keeps
// the set of keys the same for every segment.
std::string provenance_json(const AttachmentExtractionRow& e, std::string_view type) {
    // nlohmann::json keeps object keys sorted, which is the order provenance is written in.
    nlohmann::json o = nlohmann::json::object();
    o["extractionId"] = e.id;
    o["attachmentId"] = e.attachment_id;
    o["targetKind"] = e.target_kind;
    o["extractionSource"] = e.extraction_source;
    o["extractionStrategy"] = e.extraction_strategy;
    o["extractionVersion"] = e.extraction_version;
    o["providerKind"] = e.provider_kind;
    o["sourceKind"] = e.source_kind;
    o["eventDatePrecision"] = e.event_date_precision;
    o["eventDateConfidence"] = e.event_date_confidence;
    o["eventDateParseStatus"] = e.event_date_parse_status;
    o["createdAt"] = e.created_at;
    o["providerName"] = value_or_null<nlohmann::json>(e.provider_name);
    o["modelName"] = value_or_null<nlohmann::json>(e.model_name);
    o["sourceMime"] = value_or_null<nlohmann::json>(e.source_mime);
    o["eventDateRaw"] = value_or_null<nlohmann::json>(e.event_date_raw);
    o["eventDate"] = value_or_null<nlohmann::json>(e.event_date);
    o["relatedDailyNoteDate"] = value_or_null<nlohmann::json>(e.related_daily_note_date);
    o["relatedDailyNotePath"] = value_or_null<nlohmann::json>(e.related_daily_note_path);
    o["relatedDailyNotePageId"] = value_or_null<nlohmann::json>(e.related_daily_note_page_id);
    o["sourceNotePageId"] = value_or_null<nlohmann::json>(e.source_note_page_id);
    o["relatedPageId"] = value_or_null<nlohmann::json>(e.related_page_id);
    o["relatedNotePath"] = value_or_null<nlohmann::json>(e.related_note_path);
    o["completedAt"] = value_or_null<nlohmann::json>(e.completed_at);
    o["providerRouting"] = nullptr;
    // The routing is embedded as parsed JSON, not as a quoted string. Text that does not parse
    // leaves the null set above, so a bad value never stops the segment from being built.
    if (e.provider_routing_json) {
        if (auto routing = parse_json(*e.provider_routing_json); routing.ok()) o["providerRouting"] = routing.value();
    }
    o["segmentType"] = std::string(type);
    return json_value_text(o);
}

}  // namespace

// Collects lines and joins them at the end. Optional parts are tested for presence only, so a
// present but blank summary still gets its heading.
std::string build_retrieval_text(const RetrievalTextParts& p) {
    std::vector<std::string> lines;
    lines.push_back("Source kind: " + p.source_kind);
    if (p.source_title) lines.push_back("Title: " + *p.source_title);
    if (p.document_date) lines.push_back("Date: " + *p.document_date);
    const ParsedEventDate& d = p.event_date;
    // The raw date appears only when there is no parsed one; temporal_block, by contrast, prints
    // both.
    if (d.event_date)
        lines.push_back(fmt::format("Event date: {} (precision: {}, confidence: {}, parse status: {})", *d.event_date,
                                    d.precision, d.confidence, d.parse_status));
    else if (d.raw)
        lines.push_back(fmt::format("Event date raw: {} (precision: {}, confidence: {}, parse status: {})", *d.raw,
                                    d.precision, d.confidence, d.parse_status));
    if (d.related_daily_note_path) lines.push_back("Related daily note: " + *d.related_daily_note_path);
    if (p.summary) {
        // The empty string becomes a blank line that separates this section from the one before.
        lines.insert(lines.end(), {"", "Summary:", *p.summary});
    }
    if (!p.facts.empty()) {
        lines.insert(lines.end(), {"", "Facts:"});
        for (const auto& fact : p.facts) lines.push_back("- " + fact);
    }
    if (p.visible_text) {
        lines.insert(lines.end(), {"", "Visible text:", *p.visible_text});
    }
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    // The first line is never blank, so in effect this strips trailing white space, such as
    // newlines that end the visible text.
    return std::string(trim_unicode_white_space(joined));
}

std::string temporal_block(const AttachmentExtractionRow& e) {
    std::string block = "Temporal metadata:";
    if (e.event_date) block += "\n- Event date: " + *e.event_date;
    if (e.event_date_raw) block += "\n- Raw event date: " + *e.event_date_raw;
    block += "\n- Precision: " + e.event_date_precision;
    block += "\n- Confidence: " + e.event_date_confidence;
    block += "\n- Parse status: " + e.event_date_parse_status;
    if (e.related_daily_note_path) block += "\n- Related daily note: " + *e.related_daily_note_path;
    return block;
}

// The id is built from its inputs, so the same extraction yields the same ids again. Summary and
// facts omit the ordinal and may therefore occur once per extraction. With attachment a1 and
// extraction e7, a summary gets "a1:extract:e7:summary" and the second visible text chunk
// "a1:extract:e7:visible_text:2".
AttachmentSegmentRow make_extraction_segment(const AttachmentRow& r, const AttachmentExtractionRow& e,
                                             std::string_view type, uint64_t ordinal, std::string content) {
    AttachmentSegmentRow s;
    const bool single = type == "summary" || type == "facts";
    s.id = single ? fmt::format("{}:extract:{}:{}", r.id, e.id, type)
                  : fmt::format("{}:extract:{}:{}:{}", r.id, e.id, type, ordinal);
    s.attachment_id = r.id;
    s.ordinal = static_cast<int64_t>(ordinal);
    // The extraction's title wins over the attachment's, and the original name is the last resort.
    s.label = e.source_title ? *e.source_title : r.source_title ? *r.source_title : r.original_name;
    // Locators differ from types in spelling: visible_text becomes "visible-text-2", while
    // retrieval_text keeps its underscore, as in "retrieval_text-2".
    if (type == "summary" || type == "facts") s.locator = std::string(type);
    else if (type == "visible_text") s.locator = fmt::format("visible-text-{}", ordinal);
    else s.locator = fmt::format("{}-{}", type, ordinal);
    // The hash must be taken before the next line moves the content away.
    s.content_hash = sha256_hex(content);
    s.content = std::move(content);
    s.segment_type = std::string(type);
    s.origin_type = "attachment_segment";
    s.extraction_id = e.id;
    s.extraction_source = e.extraction_source;
    s.source_kind = e.source_kind;
    s.provenance_json = provenance_json(e, type);
    s.source_note_page_id = e.source_note_page_id;
    s.related_page_id = e.related_page_id;
    s.related_note_path = e.related_note_path;
    return s;
}

// The order is temporal, summary, facts, visible text. Ordinals restart at 1 for each type, so an
// ordinal identifies a segment only together with its type. Facts come from the argument, not from
// the row's facts_json.
std::vector<AttachmentSegmentRow> build_extraction_segments(const AttachmentExtractionRow& e, const AttachmentRow& r,
                                                            const std::vector<std::string>& facts) {
    std::vector<AttachmentSegmentRow> segments;
    if (e.event_date || e.event_date_raw) segments.push_back(make_extraction_segment(r, e, "temporal", 1, temporal_block(e)));
    if (has_text(e.summary)) segments.push_back(make_extraction_segment(r, e, "summary", 1, "Summary:\n" + *e.summary));
    if (!facts.empty()) {
        std::string content = "Facts:";
        for (const auto& fact : facts) content += "\n- " + fact;
        segments.push_back(make_extraction_segment(r, e, "facts", 1, std::move(content)));
    }
    if (has_text(e.visible_text)) {
        uint64_t ordinal = 0;
        for (auto& chunk : chunk_lines(*e.visible_text))
            segments.push_back(make_extraction_segment(r, e, "visible_text", ++ordinal, std::move(chunk)));
    }
    // The retrieval text is a fallback, since it repeats the other parts. A single temporal
    // segment is enough to suppress it.
    if (segments.empty() && has_text(e.retrieval_text)) {
        uint64_t ordinal = 0;
        for (auto& chunk : chunk_lines(*e.retrieval_text))
            segments.push_back(make_extraction_segment(r, e, "retrieval_text", ++ordinal, std::move(chunk)));
    }
    return segments;
}

// Undoes the signed cast made in make_extraction_segment; ids, hash and provenance are dropped.
AttachmentSegment store_segment_of(const AttachmentSegmentRow& row) {
    return AttachmentSegment{static_cast<uint64_t>(row.ordinal), row.label, row.locator, row.content};
}

}  // namespace halvo
