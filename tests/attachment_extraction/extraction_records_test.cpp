/*
 * Exercises one extraction's path from caller input to storage: JSON read into an input struct, a
 * row turned into status JSON, the same row written to and read from a portable file, and rows and
 * segments kept in the SQLite index. Most tests start from sparse_row, which leaves all but ids
 * and times at their defaults, so the exact expected texts also pin those defaults. The table
 * tests share a fixture that opens a new index in a temporary folder and stores the one attachment
 * that the rows refer to. The last test writes through the portable store, where the attachment
 * record comes first and the extraction file is added to it.
 */
#include "attachment_extraction/extraction_records.h"

#include <gtest/gtest.h>

#include "attachment_extraction/extraction_segments.h"
#include "attachment_store/portable_store.h"
#include "attachments/attachment_rows.h"
#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::query_column;
using testing::TempDir;

// A syntax error and a wrong shape both come back as the error of the same Result, so callers need
// only one check.
Result<UpdateAttachmentExtractionInput> read_input(std::string_view json) {
    auto node = parse_json_text(json);
    if (!node.ok()) return node.error();
    return read_update_extraction_input(*node);
}

TEST(ExtractionInputs, ObjectsArraysNullsAndRejections) {
    // Unknown keys are ignored at both levels, and a null providerRouting reads as absent. Blanks
    // survive in the text and in the facts: nothing is trimmed at this stage.
    ASSERT_OK_AND_ASSIGN(auto full, read_input(R"({"attachmentId":"att_1","text":" t ","createSourceNote":true,
        "unknownKey":[1],"extraction":{"summary":"S","facts":["a"," "],"rawJson":{"b":1,"a":[2]},
        "providerRouting":null,"extractionDurationMs":12,"relatedDailyNotePath":"daily/x.md","other":1}})"));
    EXPECT_EQ(full.attachmentId, "att_1");
    EXPECT_EQ(full.text, " t ");
    EXPECT_EQ(full.createSourceNote, true);
    ASSERT_TRUE(full.extraction);
    EXPECT_EQ(full.extraction->summary, "S");
    EXPECT_EQ(full.extraction->facts, (std::vector<std::string>{"a", " "}));
    // The raw JSON is held as a parsed value, so its text comes back with sorted keys: b before a
    // goes in, a before b comes out.
    EXPECT_EQ(json_value_text(*full.extraction->rawJson), R"({"a":[2],"b":1})");
    EXPECT_FALSE(full.extraction->providerRouting);
    EXPECT_EQ(full.extraction->extractionDurationMs, 12u);

    // The positional form: thirty slots, all null but slot 20 (counted from 0), which is the
    // summary. Each slot adds a trailing comma, and the last comma is then overwritten by the
    // closing bracket.
    std::string thirty = "[";
    for (int i = 0; i < 30; ++i) thirty += i == 20 ? "\"sum\"," : "null,";
    thirty.back() = ']';
    ASSERT_OK_AND_ASSIGN(auto from_arrays, read_input(R"(["att_2",null,null,null,false,"pending",)" + thirty + "]"));
    EXPECT_EQ(from_arrays.attachmentId, "att_2");
    EXPECT_EQ(from_arrays.extractionStatus, "pending");
    EXPECT_EQ(from_arrays.extraction->summary, "sum");

    struct Rejected {
        std::string json;
        std::string error;
    };
    // The error texts are compared whole, so their wording is part of the contract. A null for the
    // required id counts as missing, a short array reports the length it had, and a repeated key
    // is an error instead of the last one winning.
    const Rejected rejected[] = {
        {R"({"text":"x"})", "missing field `attachmentId`"},
        {R"({"attachmentId":null})", "missing field `attachmentId`"},
        {R"({"attachmentId":5})", "invalid type: integer `5`, expected a string"},
        {R"({"attachmentId":"a","extraction":{"extractionDurationMs":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"attachmentId":"a","extraction":{"extractionDurationMs":1.5}})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"attachmentId":"a","extraction":{"facts":["x",1]}})", "invalid type: integer `1`, expected a string"},
        {R"(["a",null])", "invalid length 2, expected struct UpdateAttachmentExtractionInput"},
        {R"({"attachmentId":"a","extraction":[null]})", "invalid length 1, expected struct StructuredAttachmentExtractionInput"},
        {R"({"attachmentId":"a","attachmentId":"b"})", "duplicate field `attachmentId`"},
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.json);
        auto read = read_input(r.json);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().to_string(), r.error);
    }
}

// Both times are the same fixed value, which lets the tests compare complete JSON texts and rows.
AttachmentExtractionRow sparse_row(std::string id, std::string attachment_id) {
    AttachmentExtractionRow row;
    row.id = std::move(id);
    row.attachment_id = std::move(attachment_id);
    row.created_at = row.updated_at = "2026-01-01T00:00:00+00:00";
    return row;
}

TEST(ExtractionStatus, HasEveryKeyWithNullsAndForgivingFacts) {
    struct Case {
        std::string facts_json;
        std::string facts;
    };
    // Only the first text is a JSON array of strings. A wrong element type, plain words or text
    // after the closing bracket each reject the whole list, so the last case gives no facts
    // instead of keeping "a".
    const Case cases[] = {{R"(["a","b"])", R"(["a","b"])"}, {"[1,2]", "[]"}, {"not json", "[]"}, {R"(["a"] x)", "[]"}};
    for (const auto& c : cases) {
        AttachmentExtractionStatus status;
        status.row = sparse_row("ext_1", "att_1");
        status.row.facts_json = c.facts_json;
        status.facts = facts_from_json(c.facts_json).value_or(std::vector<std::string>{});
        // Comparing the entire text fixes the key order and shows that unset values are written as
        // null, not left out.
        EXPECT_EQ(extraction_status_json(status),
                  R"({"id":"ext_1","attachmentId":"att_1","extractionStatus":"pending","targetKind":"unknown",)"
                  R"("extractionSource":"manual","sourceKind":"unknown","sourceTitle":null,"documentDate":null,)"
                  R"("eventDateRaw":null,"eventDate":null,"eventDatePrecision":"unknown","eventDateConfidence":"unknown",)"
                  R"("eventDateParseStatus":"missing","relatedDailyNoteDate":null,"relatedDailyNotePath":null,)"
                  R"("relatedDailyNotePageId":null,"summary":null,"visibleText":null,"facts":)" +
                      c.facts +
                      R"(,"providerKind":"unknown","providerName":null,"modelName":null,"extractionVersion":"v1",)"
                      R"("extractionStrategy":"manual","extractionDurationMs":null,"createdAt":"2026-01-01T00:00:00+00:00",)"
                      R"("updatedAt":"2026-01-01T00:00:00+00:00","completedAt":null,"errorMessage":null,)"
                      R"("sourceNotePageId":null,"relatedPageId":null,"relatedNotePath":null,"retrievalTextHash":null,)"
                      R"("segmentCount":0})")
            << c.facts_json;
    }
}

TEST(ExtractionsFile, WritesFortyTwoKeysAndReadsThemBack) {
    AttachmentExtractionRow row = sparse_row("ext_9", "att_9");
    row.extraction_duration_ms = 1500;
    row.attempt_count = 2;
    row.raw_json = R"({"a":1})";
    const std::string text = write_extractions_file_json(row);
    // The first 31 characters cover the array, the record's indentation and the id as its first
    // key.
    EXPECT_EQ(text.substr(0, 31), "[\n  {\n    \"id\": \"ext_9\",\n    \"a");
    // The raw JSON stays a string inside the file, with its quotes escaped, and is not unfolded
    // into an object.
    EXPECT_NE(text.find("\"rawJson\": \"{\\\"a\\\":1}\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"providerName\": null"), std::string::npos);
    EXPECT_NE(text.find("\"extractionDurationMs\": 1500,\n    \"attemptCount\": 2"), std::string::npos);
    EXPECT_EQ(text.back(), ']');
    size_t keys = 0;
    // A newline, four spaces and a quote occur only where a key of the record starts, because each
    // value stays on its key's line. Counting them counts the keys.
    for (size_t at = text.find("\n    \""); at != std::string::npos; at = text.find("\n    \"", at + 1)) ++keys;
    EXPECT_EQ(keys, 42u);
    ASSERT_OK_AND_ASSIGN(auto back, parse_extractions_file_json(text));
    EXPECT_EQ(back, row);

    // The file must hold a record, and a record with only an id is refused instead of being filled
    // with defaults.
    EXPECT_FALSE(parse_extractions_file_json("[]").ok());
    EXPECT_FALSE(parse_extractions_file_json(R"([{"id":"x"}])").ok());
}

class ExtractionTable : public ::testing::Test {
protected:
    // A failed assertion here ends the test before its body, so the tests may use db() without
    // checking that the index opened.
    void SetUp() override {
        auto opened = open_database(m_dir / "index.db", 8);
        ASSERT_OK(opened);
        m_db.emplace(std::move(opened).release_value());
        AttachmentRow a;
        a.id = "att_1";
        a.file_path = "assets/a.png";
        a.original_name = "a.png";
        a.mime_type = "image/png";
        a.file_hash = std::string(64, 'a');
        ASSERT_OK(upsert_attachment_row(db(), a));
    }
    sqlite3& db() { return *m_db->handle(); }
    // Members are destroyed in reverse order, so the database goes before the folder that holds
    // its file. Keep this order.
    TempDir m_dir;
    std::optional<Database> m_db;
};

TEST_F(ExtractionTable, LatestPrefersCompletedThenLaterTimes) {
    // The processing row is touched five months later and stored last, yet the completed one is
    // returned: status outranks both time and insertion order.
    auto completed = sparse_row("ext_a", "att_1");
    completed.extraction_status = "completed";
    completed.completed_at = "2026-01-01T00:00:00+00:00";
    auto processing = sparse_row("ext_b", "att_1");
    processing.extraction_status = "processing";
    processing.updated_at = "2026-06-01T00:00:00+00:00";
    processing.extraction_duration_ms = 7;
    ASSERT_OK(upsert_extraction_row(db(), completed));
    ASSERT_OK(upsert_extraction_row(db(), processing));
    ASSERT_OK_AND_ASSIGN(auto latest, read_latest_extraction(db(), "att_1"));
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, completed);
    ASSERT_OK_AND_ASSIGN(auto by_id, read_extraction_by_id(db(), "ext_b"));
    EXPECT_EQ(by_id, processing);
    // An attachment without extractions is a success with an empty value, not an error.
    ASSERT_OK_AND_ASSIGN(auto nothing, read_latest_extraction(db(), "att_2"));
    EXPECT_FALSE(nothing);

    // A column of the wrong storage class fails the read instead of giving a made-up value.
    ASSERT_OK(m_db->execute("UPDATE attachment_extractions SET attempt_count='many' WHERE id='ext_b'"));
    // The update itself succeeds because SQLite lets a column hold text whatever its declared
    // type, unless the table is STRICT. The mismatch can only show up on reading.
    EXPECT_FALSE(read_extraction_by_id(db(), "ext_b").ok());
}

TEST_F(ExtractionTable, StatusCountsOnlyTheExtractionsSegments) {
    auto e = sparse_row("ext_a", "att_1");
    ASSERT_OK(upsert_extraction_row(db(), e));
    // This row is not stored; it only supplies the id and name from which the segments are built.
    AttachmentRow r;
    r.id = "att_1";
    r.original_name = "a.png";
    for (uint64_t n = 1; n <= 3; ++n)
        ASSERT_OK(insert_attachment_segment(db(), make_extraction_segment(r, e, "visible_text", n, "chunk")));
    // The attachment's own segment belongs to no extraction. It must stay out of the count (3, not
    // 4) and survive the deletion below.
    ASSERT_OK(insert_attachment_segment(db(), segment_row_from_segment("att_1", "document", {1, "L", "chunk-1", "own"})));
    ASSERT_OK_AND_ASSIGN(auto status, extraction_status_from_row(db(), e));
    EXPECT_EQ(status.segmentCount, 3u);
    ASSERT_OK(delete_extraction_segments(db(), "ext_a"));
    EXPECT_EQ(query_column(*m_db, "SELECT id FROM attachment_segments"), std::vector<std::string>{"att_1:1"});
}

TEST(ExtractionsFile, WriterNamesTheFileInTheRecord) {
    TempDir vault;
    PortableAttachmentRecord record;
    record.id = "att_" + std::string(24, 'b');
    record.fileHash = std::string(64, 'b');
    record.relativePath = "assets\\b.png";
    record.originalName = "b.png";
    record.mimeType = "image/png";
    record.createdAt = "2026-01-01T00:00:00+00:00";
    // The store gets the attachment first; the extraction writer then extends that record with the
    // path of its file.
    ASSERT_OK(write_portable_attachment(vault.path(), record, std::nullopt, {}));
    auto row = sparse_row("ext_b", record.id);
    ASSERT_OK_AND_ASSIGN(auto written, write_extraction_records(vault.path(), record, row));
    EXPECT_EQ(written.extractionsPath, "_halvo/attachments/" + record.fileHash + ".extractions.json");
    // The backslash of the given path has become a slash in the returned record, and the stored
    // record below matches the returned one, not the one passed in.
    EXPECT_EQ(written.relativePath, "assets/b.png");
    ASSERT_OK_AND_ASSIGN(auto loaded, load_portable_attachment_record(vault.path(), record.fileHash));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->record, written);
    ASSERT_OK_AND_ASSIGN(auto back, read_extractions_file(vault.path(), written));
    EXPECT_EQ(back, row);

    // The hash becomes part of a file name, so it must not contain path parts. This one would lead
    // from _halvo/attachments/ up to _halvo/x.extractions.json.
    record.fileHash = "../x";
    EXPECT_FALSE(write_extraction_records(vault.path(), record, row).ok());
}

}  // namespace
}  // namespace halvo
