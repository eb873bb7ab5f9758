/*
 * Takes source references through normalizing, writing as JSON, reading back, and storing the JSON
 * text on a run row. The first three steps work on values in memory, while the storing test uses a
 * runs database and reads the column back with SQL. References are compared whole, so a field lost
 * or altered on the way fails a test. JSON text and error messages are compared exactly, which
 * pins key order and reported columns too.
 */
#include "runs/source_ref.h"

#include <gtest/gtest.h>

#include "runs/runs_fixture.h"

namespace halvo {
namespace {

using testing::RunsDatabase;

// Leaves the optional fields unset, so a test fills in just those it is about.
SourceRef ref(std::string kind, std::string label) {
    SourceRef out;
    out.kind = std::move(kind);
    out.label = std::move(label);
    return out;
}

// Joins parsing and conversion, so the reader cases can state their messages, columns included,
// against raw text.
Result<SourceRef> parse_ref(std::string_view text) {
    auto node = TRY(parse_json_text(text));
    return source_ref_from_json(node);
}

TEST(NormalizeSourceRefs, TrimsDropsAndMerges) {
    struct Case {
        const char* name;
        std::vector<SourceRef> input;
        std::vector<SourceRef> want;
    };
    SourceRef with_url = ref("note", "A");
    with_url.url = "https://example.com";
    // The two differ in letter case and segmentId but share attachmentId, so they merge. The
    // survivor keeps seg_1 and the spelling Report.
    SourceRef segment_1 = ref("attachment-source", "Report");
    segment_1.segmentId = "seg_1";
    segment_1.attachmentId = "att_1";
    SourceRef segment_2 = ref("ATTACHMENT-SOURCE", "report");
    segment_2.segmentId = "seg_2";
    segment_2.attachmentId = "att_1";
    // A blank optional field must end up absent, not as an empty string, while a filled one is
    // just trimmed.
    SourceRef blank_optional = ref("note", "B");
    blank_optional.pageId = " \t ";
    blank_optional.matchReason = "  keyword  ";
    SourceRef blank_optional_want = ref("note", "B");
    blank_optional_want.matchReason = "keyword";
    SourceRef trimmed_key_1 = ref("note", "C");
    trimmed_key_1.filePath = "a.md";
    SourceRef trimmed_key_2 = ref("note", "C");
    // U+3000 is an ideographic space, so trimming has to reach beyond ASCII blanks. After it both
    // paths read a.md and the second entry is a duplicate.
    trimmed_key_2.filePath = " a.md\u3000";

    const Case cases[] = {
        {"blank label dropped, blank kind kept", {ref("note", " \u00A0 "), ref("  ", "Label")}, {ref("", "Label")}},
        {"kind trimmed and lower-cased in full Unicode", {ref("  ÉBOOK-Source ", "  Title  ")}, {ref("ébook-source", "Title")}},
        {"case of kind or label does not separate", {ref("Note", "Alpha"), ref("note", "ALPHA")}, {ref("note", "Alpha")}},
        {"segment id does not separate; first kept with its fields", {segment_1, segment_2}, {[&] {
             SourceRef want = segment_1;
             return want;
         }()}},
        {"url absent vs present separates", {ref("note", "A"), with_url}, {ref("note", "A"), with_url}},
        {"blank optional becomes absent", {blank_optional}, {blank_optional_want}},
        {"key compared after trimming", {trimmed_key_1, trimmed_key_2}, {trimmed_key_1}},
        {"empty list", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_source_refs(c.input), c.want);
    }
}

TEST(WriteSourceRefJson, AllKeysInOrderWithNulls) {
    // One optional field near the front and the very last one are set; the others must appear as
    // null instead of being left out.
    SourceRef full = ref("note", "Title");
    full.pageId = "pg_1";
    full.relatedDailyNotePageId = "pg_2";
    auto json = write_source_ref_json({full});
    ASSERT_OK(json);
    EXPECT_EQ(json.value(),
              R"([{"kind":"note","label":"Title","pageId":"pg_1","attachmentId":null,"filePath":null,"url":null,)"
              R"("locatorLabel":null,"locatorValue":null,"segmentId":null,"segmentType":null,"extractionId":null,)"
              R"("extractionSource":null,"originType":null,"matchReason":null,"retrievalKind":null,)"
              R"("sourceNotePageId":null,"relatedPageId":null,"relatedNotePath":null,"eventDateRaw":null,)"
              R"("eventDate":null,"eventDatePrecision":null,"eventDateConfidence":null,"eventDateParseStatus":null,)"
              R"("relatedDailyNoteDate":null,"relatedDailyNotePath":null,"relatedDailyNotePageId":"pg_2"}])");
    EXPECT_EQ(write_source_ref_json({}).value(), "[]");

    // What is written reads back as the same references.
    auto node = parse_json_text(json.value());
    ASSERT_OK(node);
    auto back = source_refs_from_json(node.value());
    ASSERT_OK(back);
    EXPECT_EQ(back.value(), std::vector<SourceRef>{full});
}

// A missing field is reported where the object closes: {"kind":"note"} is 15 characters long,
// hence column 15. A duplicate is reported at the end of the repeated key, before its value is
// judged: the second url key ends at column 39, and its wrongly typed 5 goes unmentioned. Unknown
// keys may repeat.
TEST(SourceRefFromJson, ReaderRules) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"kind":"note","label":"A","unknown":5,"pageId":null})", nullptr},
        {R"({"kind":"note"})", "missing field `label` at line 1 column 15"},
        {R"({"label":"A"})", "missing field `kind` at line 1 column 13"},
        {R"({"kind":"a","label":"A","kind":"b"})", "duplicate field `kind` at line 1 column 30"},
        {R"({"kind":"a","label":"A","url":"x","url":5})", "duplicate field `url` at line 1 column 39"},
        {R"({"kind":"a","label":"A","x":1,"x":2})", nullptr},
        {R"({"kind":"a","label":7})", "invalid type: integer `7`, expected a string at line 1 column 21"},
        {R"(["a","b"])", "invalid type: sequence, expected struct SourceRef at line 1 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_ref(c.text);
        if (!c.error) {
            EXPECT_OK(read);
            continue;
        }
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), c.error);
    }
}

TEST(StoreAiRunSourceRefs, ReplacesWholeListAndIgnoresUnknownRuns) {
    RunsDatabase db;
    db.start_run("run-1", "s-1", "claude");
    ASSERT_OK(store_ai_run_source_refs(db.db(), "run-1", std::string("[]")));
    EXPECT_EQ(db.column("SELECT source_refs_json FROM ai_runs WHERE run_id='run-1'"), "[]");
    // Passing nullopt clears the column to SQL NULL, a state distinct from a stored empty list.
    ASSERT_OK(store_ai_run_source_refs(db.db(), "run-1", std::nullopt));
    EXPECT_EQ(db.column("SELECT source_refs_json FROM ai_runs WHERE run_id='run-1'"), "NULL");
    // An unknown run still returns success. The count of 0 shows that no row holding the list was
    // added for it and that run-1 stayed NULL.
    ASSERT_OK(store_ai_run_source_refs(db.db(), "missing", std::string("[]")));
    EXPECT_EQ(db.column("SELECT count(*) || '' FROM ai_runs WHERE source_refs_json IS NOT NULL"), "0");
}

}  // namespace
}  // namespace halvo
