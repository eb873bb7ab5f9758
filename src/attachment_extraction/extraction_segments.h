// The searchable forms of an extraction: its retrieval text (one plain text that becomes the
// attachment's extracted text) and its typed segments in `attachment_segments` ("temporal",
// "summary", "facts", "visible_text", "retrieval_text"), each with a provenance record.
//
// Pure functions; any thread. Lengths are bytes of UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachment_extraction/event_dates.h"
#include "attachment_extraction/extraction_records.h"
#include "attachments/attachment_rows.h"

namespace halvo {

struct RetrievalTextParts {
    std::string source_kind;
    std::optional<std::string> source_title;
    std::optional<std::string> document_date;
    ParsedEventDate event_date;
    std::optional<std::string> summary;
    std::vector<std::string> facts;
    std::optional<std::string> visible_text;
};

// "Source kind: …", then title, date, event date (or raw event date), related daily note, and
// the summary, facts and visible text each after an empty line and a heading; trimmed.
std::string build_retrieval_text(const RetrievalTextParts& parts);

// "Temporal metadata:" and one "- …" line per known value; no final line feed.
std::string temporal_block(const AttachmentExtractionRow& extraction);

// The extraction's segments in order temporal, summary, facts, visible-text chunks, and, only when
// none of those exists, retrieval-text chunks (chunk_lines of attachments/text_extraction.h).
// Empty when the extraction has nothing to search.
std::vector<AttachmentSegmentRow> build_extraction_segments(const AttachmentExtractionRow& extraction,
                                                            const AttachmentRow& attachment,
                                                            const std::vector<std::string>& facts);

AttachmentSegmentRow make_extraction_segment(const AttachmentRow& attachment, const AttachmentExtractionRow& extraction,
                                             std::string_view type, uint64_t ordinal, std::string content);

// The segment as the portable store keeps it (ordinal, label, locator, content).
AttachmentSegment store_segment_of(const AttachmentSegmentRow& row);

}  // namespace halvo
