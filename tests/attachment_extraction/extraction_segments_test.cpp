/*
 * Covers how an extraction becomes searchable text: one function composes a single retrieval text,
 * another splits the extraction into typed segments with stable ids, and a third groups lines into
 * the chunks used for visible text. The segment tests share a fixed attachment and an extraction
 * with no content, and each adds just the fields it is about. Expected texts are compared byte for
 * byte, since content, hashes and provenance are all derived from them.
 */
#include "attachment_extraction/extraction_segments.h"

#include <gtest/gtest.h>

#include "attachments/text_extraction.h"
#include "core/sha256.h"
#include "support/test_support.h"

namespace halvo {
namespace {

// The original name matters here because it becomes the label of the segments.
AttachmentRow attachment() {
    AttachmentRow r;
    r.id = "att_1";
    r.original_name = "scan.pdf";
    r.source_kind = "document";
    return r;
}

// Without further fields this row yields no segments at all, so whatever a test gets back comes
// from what it filled in. The fixed creation time appears in the provenance text.
AttachmentExtractionRow extraction() {
    AttachmentExtractionRow e;
    e.id = "ext_1";
    e.attachment_id = "att_1";
    e.source_kind = "document";
    e.created_at = "2026-01-01T00:00:00+00:00";
    return e;
}

// Joins id and locator with a blank, so one string comparison checks both along with the segments'
// order.
std::vector<std::string> ids(const std::vector<AttachmentSegmentRow>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.id + " " + s.locator);
    return out;
}

TEST(RetrievalText, LinesInOrderByteForByte) {
    // The values are, in order: kind, title, date, event date, summary, facts and visible text. An
    // empty one leaves no heading or blank line behind.
    EXPECT_EQ(build_retrieval_text({"document", {}, {}, {}, {}, {}, "one\ntwo\nthree"}),
              "Source kind: document\n\nVisible text:\none\ntwo\nthree");

    // Parsing the date does not supply the daily note, so its path is set by hand before the text
    // is built.
    ParsedEventDate day = parse_event_date("2024-03-05");
    day.related_daily_note_path = "daily/2024/03/2024-03-05.md";
    EXPECT_EQ(build_retrieval_text({"receipt", "Lunch", "2024-03-05", day, "Paid", {"a", "b"}, std::nullopt}),
              "Source kind: receipt\nTitle: Lunch\nDate: 2024-03-05\n"
              "Event date: 2024-03-05 (precision: day, confidence: exact, parse status: normalized)\n"
              "Related daily note: daily/2024/03/2024-03-05.md\n\nSummary:\nPaid\n\nFacts:\n- a\n- b");

    // 04/05/2024 may mean April or May. The parser picks neither, and the line shows the raw text
    // with its status instead of a date.
    EXPECT_EQ(build_retrieval_text({"image", {}, {}, parse_event_date("04/05/2024"), {}, {}, {}}),
              "Source kind: image\n"
              "Event date raw: 04/05/2024 (precision: unknown, confidence: unknown, parse status: ambiguous)");
}

TEST(ExtractionSegments, TypesIdsAndLocators) {
    // Facts stand apart from the row because the builder takes them as an argument of their own.
    struct Case {
        const char* name;
        std::function<void(AttachmentExtractionRow&)> fill;
        std::vector<std::string> facts;
        std::vector<std::string> want;
    };
    // The type is spelled with an underscore in ids, while the locator of visible text uses a
    // hyphen. A visible text of blanks gives no segment, and three short lines fit into one chunk,
    // hence a single ordinal 1.
    const Case cases[] = {
        {"manual text of three lines",
         [](auto& e) { e.visible_text = "a\nb\nc"; },
         {},
         {"att_1:extract:ext_1:visible_text:1 visible-text-1"}},
        {"event date only",
         [](auto& e) { e.event_date = "2024-03-05"; },
         {},
         {"att_1:extract:ext_1:temporal:1 temporal-1"}},
        {"summary and facts have no ordinal in the id",
         [](auto& e) { e.summary = "S", e.visible_text = " "; },
         {"f"},
         {"att_1:extract:ext_1:summary summary", "att_1:extract:ext_1:facts facts"}},
        {"nothing but the retrieval text",
         [](auto& e) { e.retrieval_text = "Source kind: document\nTitle: T"; },
         {},
         {"att_1:extract:ext_1:retrieval_text:1 retrieval_text-1"}},
        {"nothing at all", [](auto&) {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttachmentExtractionRow e = extraction();
        c.fill(e);
        EXPECT_EQ(ids(build_extraction_segments(e, attachment(), c.facts)), c.want);
    }

    // Temporal data comes first, then facts, then visible text. A raw date alone is enough for a
    // temporal segment, though nothing was parsed from it.
    AttachmentExtractionRow e = extraction();
    e.visible_text = "a\nb\nc";
    e.event_date_raw = "soon";
    e.related_daily_note_path = "daily/x.md";
    auto segments = build_extraction_segments(e, attachment(), {"x"});
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].content,
              "Temporal metadata:\n- Raw event date: soon\n- Precision: unknown\n- Confidence: unknown\n"
              "- Parse status: missing\n- Related daily note: daily/x.md");
    EXPECT_EQ(segments[1].content, "Facts:\n- x");
    // Lines are joined by a blank line within a chunk, and the hash below is taken over this
    // joined content, not over the text as it was extracted.
    EXPECT_EQ(segments[2].content, "a\n\nb\n\nc");
    EXPECT_EQ(segments[2].label, "scan.pdf");
    EXPECT_EQ(segments[2].content_hash, sha256_hex("a\n\nb\n\nc"));
    EXPECT_EQ(segments[2].segment_type, "visible_text");
    EXPECT_EQ(segments[2].extraction_id, "ext_1");
}

TEST(ExtractionSegments, ProvenanceIsSortedAndToleratesBadRouting) {
    AttachmentExtractionRow e = extraction();
    e.summary = "S";
    // Routing text that cannot be parsed must not cost the segment: it is still built, with null
    // as its providerRouting.
    e.provider_routing_json = "{not json";
    auto bad = build_extraction_segments(e, attachment(), {});
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(*bad[0].provenance_json,
              R"({"attachmentId":"att_1","completedAt":null,"createdAt":"2026-01-01T00:00:00+00:00",)"
              R"("eventDate":null,"eventDateConfidence":"unknown","eventDateParseStatus":"missing",)"
              R"("eventDatePrecision":"unknown","eventDateRaw":null,"extractionId":"ext_1",)"
              R"("extractionSource":"manual","extractionStrategy":"manual","extractionVersion":"v1",)"
              R"("modelName":null,"providerKind":"unknown","providerName":null,"providerRouting":null,)"
              R"("relatedDailyNoteDate":null,"relatedDailyNotePageId":null,"relatedDailyNotePath":null,)"
              R"("relatedNotePath":null,"relatedPageId":null,"segmentType":"summary","sourceKind":"document",)"
              R"("sourceMime":null,"sourceNotePageId":null,"targetKind":"unknown"})");
    // Valid routing is embedded as an object with its keys sorted, like the rest of the
    // provenance.
    e.provider_routing_json = R"({"z":1,"a":"b"})";
    e.source_note_page_id = "page_9";
    auto good = build_extraction_segments(e, attachment(), {});
    EXPECT_NE(good[0].provenance_json->find(R"("providerRouting":{"a":"b","z":1})"), std::string::npos);
    // The id is made of attachment, extraction and type, so other provenance leaves it unchanged.
    EXPECT_EQ(good[0].id, bad[0].id);
    EXPECT_EQ(good[0].source_note_page_id, "page_9");
}

TEST(ExtractionSegments, ChunksCloseAtTheirThresholds) {
    // Sizes are bytes, and the blank line between two joined lines adds 2 to the chunk.
    auto line = [](char c, size_t n) { return std::string(n, c); };
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> sizes;
    };
    // The next line joins while the chunk is still under 500 bytes or the sum stays within 1800.
    // Thus 499 + 2 + 5000 gives one chunk of 5501, and a line is never split to meet the limit.
    const Case cases[] = {
        // 4 lines of 120: 120, 242, 364, 486 — still below 500, so the fifth joins (608).
        {"below the floor everything joins", line('a', 120) + "\n" + line('b', 120) + "\n" + line('c', 120) + "\n" +
                                                 line('d', 120) + "\n" + line('e', 120),
         {608}},
        // 500 + 2 + 1299 = 1801: not below 1801, so the chunk closes.
        {"closes at 1801", line('a', 500) + "\n" + line('b', 1299), {500, 1299}},
        {"joins at 1800", line('a', 500) + "\n" + line('b', 1298), {1800}},
        // A chunk below 500 takes even a long line.
        {"small chunk takes a long line", line('a', 499) + "\n" + line('b', 5000), {5501}},
        {"a single long line", line('x', 5000), {5000}},
        {"blank lines and blanks dropped", "  \n\n  a  \n\t\n", {1}},
        {"nothing", "\n \n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> sizes;
        for (const auto& chunk : chunk_lines(c.text)) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.sizes);
    }
}

}  // namespace
}  // namespace halvo
