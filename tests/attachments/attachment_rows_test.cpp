/*
 * Checks how attachment rows, their text segments, their note links and the full-text indexes stay
 * in step, using a real SQLite file in a temporary directory. Each fixture test starts from a
 * fresh database, seeds it through row and add_segment, then reads back either through the search
 * call (hit_ids) or with direct SQL (segment_hits, query_column, query_integer). Tests that
 * rewrite or delete indexed text finish with expect_healthy, because a damaged index can still
 * answer simple queries. The last test needs no database and covers the conversions between stored
 * records and rows.
 */
#include "attachments/attachment_rows.h"

#include <gtest/gtest.h>

#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::expect_healthy;
using testing::query_column;
using testing::query_integer;
using testing::TempDir;

// The path is built from the id, so two ids do not clash on it: "att_1" gives "assets/att_1.pdf".
// A test that wants a path clash must set file_path itself. The hash is the same for all rows
// built here, so these tests also rely on several rows being able to share one.
AttachmentRow row(const std::string& id, std::optional<std::string> text, std::string name = "a.pdf") {
    AttachmentRow r;
    r.id = id;
    r.file_path = "assets/" + id + ".pdf";
    r.original_name = std::move(name);
    r.mime_type = "application/pdf";
    r.file_hash = std::string(64, 'a');
    r.file_size = 3;
    r.extracted_text = std::move(text);
    return r;
}

class AttachmentRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_database(m_dir / "index.db", 8);
        // A failed open ends SetUp here and leaves m_db empty, so db() is not reached with nothing
        // to dereference.
        ASSERT_OK(opened);
        m_db.emplace(std::move(opened).release_value());
    }
    // Needs an open database: between m_db.reset() and the next emplace this must not be called.
    sqlite3& db() { return *m_db->handle(); }
    // Keeps the order the search returned, so a caller can compare ranking as well as membership.
    // A failed search is recorded as a test failure and gives an empty list, so an expected empty
    // list cannot hide an error.
    std::vector<std::string> hit_ids(const std::string& query, int64_t limit = 50) {
        auto hits = search_attachments_fts(db(), query, limit);
        EXPECT_OK(hits);
        std::vector<std::string> ids;
        if (hits.ok())
            for (const auto& h : *hits) ids.push_back(h.id);
        return ids;
    }
    // Goes to the index table directly and joins on rowid, so an entry left behind for a row that
    // still exists shows up, while one whose row is gone is dropped by the join. The word is
    // pasted inside a quoted SQL literal, so callers pass plain words without quotes.
    std::vector<std::string> segment_hits(const std::string& word) {
        return query_column(*m_db, "SELECT s.id FROM attachment_segments_fts f JOIN attachment_segments s "
                                   "ON f.rowid=s.rowid WHERE attachment_segments_fts MATCH '" + word + "'");
    }
    // The segment id is formed from attachment and ordinal, so calling this twice with "att_1" and
    // 1 writes to the same id, "att_1:1", with new content.
    void add_segment(const std::string& attachment_id, uint64_t ordinal, const std::string& content) {
        ASSERT_OK(insert_attachment_segment(db(), segment_row_from_segment(attachment_id, "document",
                                                                           {ordinal, "Label", "chunk-1", content})));
    }

    // Declared before m_db so that it is destroyed after it: the database closes before its
    // directory goes away.
    TempDir m_dir;
    std::optional<Database> m_db;
};

// A missing row is a success holding an empty optional, not an error. The assignments would stop
// the test on an error, so the two outcomes are told apart.
TEST_F(AttachmentRowsTest, ReadsAnswerNothingWhenNoRowMatches) {
    ASSERT_OK_AND_ASSIGN(auto by_id, get_attachment_row(db(), "att_x"));
    EXPECT_FALSE(by_id);
    ASSERT_OK_AND_ASSIGN(auto by_hash, find_attachment_by_hash(db(), "h"));
    EXPECT_FALSE(by_hash);
}

// An upsert that deleted and reinserted the row would take its segment and note link with it. The
// two counts of 1 after the second upsert show that the row was updated where it stood.
TEST_F(AttachmentRowsTest, UpsertUpdatesInPlaceAndKeepsDependants) {
    ASSERT_OK(upsert_attachment_row(db(), row("att_1", "first text")));
    add_segment("att_1", 1, "segment words");
    ASSERT_OK(replace_attachment_note_links(db(), "att_1", {"a.md"}));
    // Gives the timestamp a known old value. Two upserts within one second could otherwise carry
    // equal times, and the test could not tell whether the second one refreshed the column.
    ASSERT_OK(m_db->execute("UPDATE attachments SET created_at='2000-01-01 00:00:00'"));

    auto second = row("att_1", "second text");
    second.source_title = "Title";
    ASSERT_OK(upsert_attachment_row(db(), second));
    ASSERT_OK_AND_ASSIGN(auto stored, get_attachment_row(db(), "att_1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->extracted_text, "second text");
    EXPECT_EQ(stored->source_title, "Title");
    EXPECT_NE(stored->created_at, "2000-01-01 00:00:00");
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(*) FROM attachment_segments"), 1);
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(*) FROM attachment_note_links"), 1);
    // The replaced word must be gone from the index as well as from the row, or searches would
    // return the attachment for text it no longer has.
    EXPECT_EQ(hit_ids("first"), std::vector<std::string>{});
    EXPECT_EQ(hit_ids("second"), std::vector<std::string>{"att_1"});

    // Another id at the same file path takes the path over; the old row goes with its dependants.
    auto other = row("att_2", "other text");
    // The path is now "assets/att_1.pdf" under the id att_2, which makes the conflict one of path
    // and not of id.
    other.file_path = stored->file_path;
    ASSERT_OK(upsert_attachment_row(db(), other));
    EXPECT_EQ(query_column(*m_db, "SELECT id FROM attachments"), std::vector<std::string>{"att_2"});
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(*) FROM attachment_segments"), 0);
    expect_healthy(*m_db);
}

// Sequences that corrupted the full-text index or left stale entries with INSERT OR REPLACE and the
// unguarded triggers: rows without text deleted or given text, text removed, rows rewritten.
TEST_F(AttachmentRowsTest, TextChangesKeepFullTextIndexExact) {
    ASSERT_OK(upsert_attachment_row(db(), row("att_img", std::nullopt, "picture.png")));
    // Deletes with plain SQL, so the index is kept right by the database's own triggers and not by
    // the row functions. The same holds for the final delete of this test.
    ASSERT_OK(m_db->execute("DELETE FROM attachments WHERE id='att_img'"));
    // The same id goes from no text to text and back to none, which covers both directions of a
    // change between null and a value.
    ASSERT_OK(upsert_attachment_row(db(), row("att_1", std::nullopt)));
    ASSERT_OK(upsert_attachment_row(db(), row("att_1", "now has words")));
    EXPECT_EQ(hit_ids("words"), std::vector<std::string>{"att_1"});
    ASSERT_OK(upsert_attachment_row(db(), row("att_1", std::nullopt)));
    EXPECT_EQ(hit_ids("words"), std::vector<std::string>{});
    // Rewrites one row and one segment three times under unchanged ids. After the last round, i is
    // 2, so the segment text is "segment round 2": searching "2" finds it, and "1" from the round
    // before must find nothing.
    for (int i = 0; i < 3; ++i) {
        ASSERT_OK(upsert_attachment_row(db(), row("att_1", "round " + std::to_string(i))));
        add_segment("att_1", 1, "segment round " + std::to_string(i));
    }
    EXPECT_EQ(segment_hits("2"), std::vector<std::string>{"att_1:1"});
    EXPECT_EQ(segment_hits("1"), std::vector<std::string>{});
    // Segments are removed through their own call before the attachments go, so the health check
    // below sees indexes that have been emptied by deletes after many rewrites.
    ASSERT_OK(delete_attachment_segments(db(), "att_1"));
    ASSERT_OK(m_db->execute("DELETE FROM attachments"));
    expect_healthy(*m_db);
}

TEST_F(AttachmentRowsTest, OpenRepairsFilesWrittenWithTheOldTriggers) {
    // Lets go of the database SetUp opened, since this test works on a file of its own and puts
    // that one into m_db later.
    m_db.reset();
    auto path = m_dir / "old.db";
    {
        // The old database lives in this inner scope, so it is closed before open_database opens
        // the same path.
        ASSERT_OK_AND_ASSIGN(auto old, testing::database_at_version(path, 10, 8));
        // Writes one attachment and one segment, then replaces both under the same ids. "alpha"
        // and "gamma" are the replaced words, "beta" and "delta" the ones the rows end up with, so
        // after opening only the second pair may be found.
        ASSERT_OK(old.execute(
            "INSERT INTO attachments(id,file_path,original_name,mime_type,file_hash,file_size,extracted_text) "
            "VALUES ('att_1','assets/a','a','text/plain','h',1,'alpha text');"
            "INSERT OR REPLACE INTO attachments(id,file_path,original_name,mime_type,file_hash,file_size,extracted_text) "
            "VALUES ('att_1','assets/a','a','text/plain','h',1,'beta text');"
            "INSERT INTO attachment_segments(id,attachment_id,ordinal,label,locator,content) "
            "VALUES ('att_1:1','att_1',1,'L','chunk-1','gamma words');"
            "INSERT OR REPLACE INTO attachment_segments(id,attachment_id,ordinal,label,locator,content) "
            "VALUES ('att_1:1','att_1',1,'L','chunk-1','delta words');"));
    }
    ASSERT_OK_AND_ASSIGN(auto repaired, open_database(path, 8));
    m_db.emplace(std::move(repaired));
    EXPECT_EQ(hit_ids("alpha"), std::vector<std::string>{});
    EXPECT_EQ(hit_ids("beta"), std::vector<std::string>{"att_1"});
    EXPECT_EQ(segment_hits("gamma"), std::vector<std::string>{});
    EXPECT_EQ(segment_hits("delta"), std::vector<std::string>{"att_1:1"});
    // The file was made at version 10, so 11 shows that opening it ran the migration and did not
    // merely read it.
    EXPECT_EQ(query_integer(*m_db, "SELECT MAX(version) FROM schema_version"), 11);
    // The image sequence that failed with "database disk image is malformed" now passes.
    ASSERT_OK(upsert_attachment_row(db(), row("att_img", std::nullopt, "picture.png")));
    ASSERT_OK(m_db->execute("DELETE FROM attachments WHERE id='att_img'"));
    expect_healthy(*m_db);
}

// Slices read every row once, in id order, from an empty or bounded start; without the text every
// other column is read all the same.
TEST_F(AttachmentRowsTest, SlicesReadEveryRowOnceWithOrWithoutText) {
    std::vector<AttachmentRow> written;
    // Inserted out of id order, so a listing that followed insertion order would fail the
    // comparison.
    for (const char* id : {"att_c", "att_a", "att_d", "att_b", "att_e"}) {
        written.push_back(row(id, std::string("text of ") + id));
        // Title and page id differ from row to row, so a value read into the wrong column or taken
        // from the wrong row is noticed.
        written.back().source_title = std::string("title ") + id;
        written.back().page_id = std::string("page ") + id;
        ASSERT_OK(upsert_attachment_row(db(), written.back()));
    }
    std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (bool with_text : {true, false}) {
        SCOPED_TRACE(with_text ? "with text" : "without text");
        std::vector<AttachmentRow> read;
        std::optional<std::string> after;
        // Five rows in slices of two come as 2, 2 and 1, and the fourth call returns the empty
        // slice that ends the loop. The bound of 10 stops a listing that fails to advance from
        // looping for ever.
        for (int slices = 0; slices < 10; ++slices) {
            ASSERT_OK_AND_ASSIGN(auto slice, list_attachment_rows_after(db(), after, 2, with_text));
            if (slice.empty()) break;
            // The last id becomes the exclusive start of the next slice: after att_a and att_b,
            // reading goes on from "att_b" and begins with att_c. It is copied before the move
            // below empties the rows.
            after = slice.back().id;
            std::move(slice.begin(), slice.end(), std::back_inserter(read));
        }
        // Must stop the test on a mismatch, because the loop below indexes written by positions in
        // read.
        ASSERT_EQ(read.size(), written.size());
        for (size_t i = 0; i < read.size(); ++i) {
            AttachmentRow expected = written[i];
            if (!with_text) expected.extracted_text.reset();
            // Takes the timestamp from the row that was read, which leaves that one column out of
            // the comparison.
            expected.created_at = read[i].created_at;
            EXPECT_EQ(read[i], expected);
        }
    }
}

TEST_F(AttachmentRowsTest, SearchLimitsAndUnusableQueries) {
    // Each text holds "common" once and is one word longer than the one before, from att_0 with no
    // filler to att_9 with nine. A single match in a shorter text ranks higher, so a limit of 3
    // has a definite answer in a definite order.
    for (int i = 0; i < 10; ++i) {
        std::string text = "common";
        for (int k = 0; k < i; ++k) text += " filler";
        ASSERT_OK(upsert_attachment_row(db(), row("att_" + std::to_string(i), text)));
    }
    ASSERT_OK(upsert_attachment_row(db(), row("att_blank", "   ")));
    ASSERT_OK_AND_ASSIGN(auto blank, get_attachment_row(db(), "att_blank"));
    EXPECT_EQ(blank->extracted_text, "   ");  // the row keeps what it was given; the record path trims
    EXPECT_EQ(hit_ids("common", 3), (std::vector<std::string>{"att_0", "att_1", "att_2"}));
    // Single letters and punctuation give an empty result and no error, since hit_ids also expects
    // the search to succeed.
    EXPECT_EQ(hit_ids("a , b !"), std::vector<std::string>{});
    ASSERT_OK_AND_ASSIGN(auto hits, search_attachments_fts(db(), "common", 1));
    // With a limit of 1 the hit is att_0, whose whole text is "common", so the snippet can be
    // compared exactly, with nothing cut off around it.
    EXPECT_EQ(hits[0].snippet, "<b>common</b>");
}

TEST_F(AttachmentRowsTest, NoteLinksReplaceAndDeduplicate) {
    ASSERT_OK(upsert_attachment_row(db(), row("att_1", std::nullopt)));
    // The repeated "a.md" must end up as one link and must not make the call fail.
    ASSERT_OK(replace_attachment_note_links(db(), "att_1", {"a.md", "b.md", "a.md"}));
    EXPECT_EQ(query_column(*m_db, "SELECT note_path FROM attachment_note_links ORDER BY note_path"),
              (std::vector<std::string>{"a.md", "b.md"}));
    // The list given is the complete new set and not an addition, so an empty list removes the
    // links that were there.
    ASSERT_OK(replace_attachment_note_links(db(), "att_1", {}));
    EXPECT_EQ(query_integer(*m_db, "SELECT COUNT(*) FROM attachment_note_links"), 0);
}

TEST(AttachmentRowConversions, RecordAndRowBothWays) {
    PortableAttachmentRecord record;
    record.id = "att_1";
    record.fileHash = "h";
    record.relativePath = "assets\\x\\a.pdf";
    record.originalName = "a.pdf";
    record.mimeType = "application/pdf";
    record.fileSize = 9;
    record.createdAt = "2024-01-01T00:00:00+00:00";
    record.sourceKind = "ebook";
    record.sourceMetadata = AttachmentSourceMetadata{"T", std::nullopt, "en"};
    record.pageId = "pg_1";
    // Backslashes in the record's path become forward slashes in the row. Text made of white space
    // alone counts as no text, and other text is trimmed, as " words " shows below.
    AttachmentRow r = attachment_row_from_record(record, " \n");
    EXPECT_EQ(r.file_path, "assets/x/a.pdf");
    EXPECT_FALSE(r.extracted_text);
    EXPECT_EQ(r.source_title, "T");
    EXPECT_FALSE(r.source_author);
    EXPECT_EQ(attachment_row_from_record(record, " words ").extracted_text, "words");

    r.extracted_text = "";
    // A blank timestamp is replaced on the way back by one that ends in "+00:00".
    r.created_at = " ";
    r.source_kind = "";
    PortableAttachmentRecord back = portable_record_from_row(r);
    EXPECT_EQ(back.textSource, "pdf_text");
    EXPECT_EQ(back.sourceKind, "document");
    EXPECT_TRUE(back.createdAt.ends_with("+00:00"));
    // The record went in with "en" as its third metadata value and comes back without it: the row
    // carries the title and author, so a round trip through it loses the language.
    EXPECT_EQ(back.sourceMetadata, (AttachmentSourceMetadata{"T", std::nullopt, std::nullopt}));
    // With the title gone and no author set, the metadata as a whole is absent, not a structure of
    // empty values. Absent text likewise turns the text source into "none".
    r.source_title.reset();
    r.extracted_text.reset();
    back = portable_record_from_row(r);
    EXPECT_FALSE(back.sourceMetadata);
    EXPECT_EQ(back.textSource, "none");

    auto segment = segment_row_from_segment("att_1", "ebook", {3, "L", "chunk-3", "abc"});
    EXPECT_EQ(segment.id, "att_1:3");
    EXPECT_EQ(segment.source_kind, "ebook");
    // The digest of "abc" is written out here, so the check does not lean on the project's own
    // hashing code.
    EXPECT_EQ(segment.content_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(segment.extraction_id);
}

}  // namespace
}  // namespace halvo
