/*
 * Runs whole extraction jobs against a temporary vault and index, then checks that the two agree.
 * Each test first imports an attachment, then calls extract_attachment and compares the returned
 * status with the database rows and with the files in the store. Together the tests pin down how a
 * status is chosen, when a run reuses its row, and which texts and segments a new run may replace.
 * The last one runs jobs in parallel on one attachment.
 */
#include "attachment_extraction/extraction_job.h"

#include <thread>

#include <gtest/gtest.h>

#include "attachment_store/portable_store.h"
#include "attachments/attachment_rows.h"
#include "core/sha256.h"
#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "state/app_state.h"
#include "support/state_over_index.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::expect_healthy;
using testing::open_state_over_index;
using testing::query_column;
using testing::read_file;
using testing::TempDir;

class ExtractionJob : public ::testing::Test {
protected:
    // Fills both the state the jobs run on and m_check, the database object through which tests
    // read results without going through the state.
    void SetUp() override { open_state_over_index(m_dir, m_state, m_check); }

    std::filesystem::path vault() const { return m_dir / "vault"; }

    // An imported attachment as the store and the index hold it: record, text, one import segment
    // and a note link.
    std::string add_attachment(char hash_digit, const std::string& name, const std::string& mime) {
        PortableAttachmentRecord r;
        // One digit repeated 64 times has the shape of a SHA-256 hash, and the id takes its first
        // 24 characters. Digit 'a' therefore gives "att_" and 24 times 'a', and a test can name
        // the store's files without hashing anything.
        r.fileHash = std::string(64, hash_digit);
        r.id = "att_" + r.fileHash.substr(0, 24);
        r.relativePath = "assets/" + name;
        r.originalName = name;
        r.mimeType = mime;
        r.createdAt = "2026-01-01T00:00:00+00:00";
        r.linkedNotePaths = {"notes/a.md"};
        // The store is written first because the index row is built from the record that the write
        // returns.
        auto written = write_portable_attachment(vault(), r, "imported words", {{1, name, "chunk-1", "imported words"}});
        EXPECT_OK(written);
        EXPECT_OK(m_state->with_db([&](sqlite3& db) -> Result<void> {
            // The attachment's row goes in before the segment and the note links, which both refer
            // to it by id.
            TRY(upsert_attachment_row(db, attachment_row_from_record(*written, "imported words")));
            TRY(insert_attachment_segment(db, segment_row_from_segment(r.id, "document", {1, name, "chunk-1", "imported words"})));
            return replace_attachment_note_links(db, r.id, r.linkedNotePaths);
        }));
        return r.id;
    }

    AttachmentExtractionStatus run(UpdateAttachmentExtractionInput input, const CreateSourceNote& note = {}) {
        auto status = extract_attachment(*m_state, input, note);
        EXPECT_OK(status);
        // A failed run is reported above and then yields a blank status, so the test carries on
        // without reading a value that is not there. ASSERT is no option in a function that
        // returns something.
        return status.ok() ? status.value() : AttachmentExtractionStatus{};
    }

    std::vector<std::string> column(const std::string& sql) { return query_column(*m_check, sql); }

    // Declared first so that it is destroyed last, after both database users below have closed.
    TempDir m_dir;
    std::shared_ptr<AppState> m_state;
    std::optional<Database> m_check;
};

// The plainest completed run: typed text, no source note and no structured result.
UpdateAttachmentExtractionInput text_input(const std::string& id, std::string text) {
    UpdateAttachmentExtractionInput in;
    in.attachmentId = id;
    in.text = std::move(text);
    in.createSourceNote = false;
    in.extractionStatus = "completed";
    return in;
}

TEST_F(ExtractionJob, ManualTextBecomesTheExtractionAndKeepsWhatTheImportWrote) {
    const std::string id = add_attachment('a', "notes.pdf", "application/pdf");
    auto status = run(text_input(id, "  first line\nsecond line\nthird line  "));
    const auto& row = status.row;
    EXPECT_EQ(row.extraction_status, "completed");
    EXPECT_EQ(row.extraction_source, "manual");
    EXPECT_EQ(row.extraction_strategy, "manual");
    EXPECT_EQ(row.extraction_version, "v1");
    EXPECT_EQ(row.provider_kind, "unknown");
    EXPECT_EQ(row.target_kind, "pdf");
    EXPECT_EQ(row.source_kind, "document");
    EXPECT_EQ(row.attempt_count, 1);
    EXPECT_EQ(status.segmentCount, 1u);
    // The text is trimmed as a whole, its inner line breaks stay, and a heading block with the
    // source kind goes in front. This one string is expected in the row, in the store's text file
    // and in the index.
    const std::string retrieval = "Source kind: document\n\nVisible text:\nfirst line\nsecond line\nthird line";
    EXPECT_EQ(row.retrieval_text, retrieval);
    // The id is a hash of the run's identifying fields joined by the unit separator, with empty
    // places for unset ones. The text is not among them, so repeating a run with other words
    // updates the same row. When editing the literal, mind that a hex escape also swallows any hex
    // digits directly after it.
    EXPECT_EQ(row.id, "ext_" + sha256_hex(id + "\x1Funknown\x1F\x1F\x1Fv1\x1Fmanual\x1F\x1Fmanual").substr(0, 24));

    const std::string hash(64, 'a');
    EXPECT_EQ(read_file(vault() / "_halvo/attachments" / (hash + ".txt")), retrieval);
    EXPECT_EQ(column("SELECT extracted_text FROM attachments"), std::vector<std::string>{retrieval});
    // The import's segment and the note link survive beside the extraction's passage.
    EXPECT_EQ(column("SELECT id || ' ' || segment_type FROM attachment_segments ORDER BY id"),
              (std::vector<std::string>{id + ":1 document", id + ":extract:" + row.id + ":visible_text:1 visible_text"}));
    EXPECT_EQ(column("SELECT note_path FROM attachment_note_links"), std::vector<std::string>{"notes/a.md"});
    // The store's segments file holds the extraction's passages; the extractions file its row.
    ASSERT_OK_AND_ASSIGN(auto stored, load_portable_attachment_record(vault(), hash));
    ASSERT_TRUE(stored);
    // The record names the source of its current text, which has moved from the import to the
    // manual run.
    EXPECT_EQ(stored->record.textSource, "manual");
    EXPECT_EQ(stored->record.extractionsPath, "_halvo/attachments/" + hash + ".extractions.json");
    ASSERT_EQ(stored->segments.size(), 1u);
    EXPECT_EQ(stored->segments[0].locator, "visible-text-1");
    // Passages are split differently from the retrieval text: each line becomes a paragraph of its
    // own, with a blank line between.
    EXPECT_EQ(stored->segments[0].content, "first line\n\nsecond line\n\nthird line");
    EXPECT_NE(read_file(vault() / *stored->record.extractionsPath).find("\"id\": \"" + row.id + "\""), std::string::npos);
    expect_healthy(*m_check);
}

// Drives one attachment through ten runs in a row, so each step starts from what the one before
// left behind.
TEST_F(ExtractionJob, StatusesAndAttemptCounts) {
    const std::string id = add_attachment('b', "shot.png", "image/png");
    struct Step {
        std::optional<std::string> requested;
        std::optional<std::string> text;
        std::string status;
        int64_t attempts;
        bool completed_at;
        uint64_t segments;
    };
    // Only runs that end as processing add an attempt, so the count stays at 3 through pending and
    // completed and reaches 4 at the next processing. Without a usable status the input decides:
    // text means completed, as for "done", and no text means processing. Going back to processing
    // keeps the finished passage, while cancelled and failed remove it.
    const Step steps[] = {
        {std::nullopt, std::nullopt, "processing", 1, false, 0},
        {std::nullopt, std::nullopt, "processing", 2, false, 0},
        {"processing", std::nullopt, "processing", 3, false, 0},
        {"pending", std::nullopt, "pending", 3, false, 0},
        {"  Completed ", "seen text", "completed", 3, true, 1},
        {"processing", std::nullopt, "processing", 4, false, 1},
        {"done", "seen text", "completed", 4, true, 1},
        {"cancelled", std::nullopt, "cancelled", 4, false, 0},
        {"completed", std::nullopt, "completed", 4, true, 1},
        {"failed", std::nullopt, "failed", 4, false, 0},
    };
    std::string created_at;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        UpdateAttachmentExtractionInput in;
        in.attachmentId = id;
        in.extractionStatus = s.requested;
        in.text = s.text;
        auto status = run(in);
        EXPECT_EQ(status.row.extraction_status, s.status);
        EXPECT_EQ(status.row.attempt_count, s.attempts);
        // The completion time belongs to the current status, so it disappears again when a
        // completed extraction is put back to processing.
        EXPECT_EQ(status.row.completed_at.has_value(), s.completed_at);
        EXPECT_EQ(status.segmentCount, s.segments);
        EXPECT_EQ(status.row.extraction_source, "openrouter_vision");
        EXPECT_EQ(status.row.extraction_strategy, "vision_json");
        // The first run sets the creation time, and later updates of the row must keep it.
        if (i == 0) created_at = status.row.created_at;
        EXPECT_EQ(status.row.created_at, created_at);
    }
    // The steps differ only in status and text, which are not part of the id, so all ten land on
    // one row.
    EXPECT_EQ(column("SELECT COUNT(*) FROM attachment_extractions"), std::vector<std::string>{"1"});
}

TEST_F(ExtractionJob, StatusChangesWithoutAResultKeepTheAttachmentsText) {
    const std::string id = add_attachment('9', "book.epub", "application/epub+zip");
    const std::string hash(64, '9');
    // None of these statuses brings a result, so the imported words must stay searchable in both
    // the store and the index.
    for (const char* requested : {"processing", "pending", "failed", "cancelled"}) {
        SCOPED_TRACE(requested);
        UpdateAttachmentExtractionInput in;
        in.attachmentId = id;
        in.extractionStatus = requested;
        run(in);
        EXPECT_EQ(read_file(vault() / "_halvo/attachments" / (hash + ".txt")), "imported words");
        EXPECT_EQ(column("SELECT extracted_text FROM attachments"), std::vector<std::string>{"imported words"});
    }
    // A completed run does bring a result, and only now is the imported text replaced.
    run(text_input(id, "typed"));
    EXPECT_EQ(column("SELECT extracted_text FROM attachments"),
              std::vector<std::string>{"Source kind: document\n\nVisible text:\ntyped"});
}

// Covers which value wins when the plain input, the structured result and the attachment's row all
// have something to say.
TEST_F(ExtractionJob, StructuredInputsChooseIdsKindsAndFallbacks) {
    const std::string id = add_attachment('c', "receipt.jpg", "image/jpeg");
    UpdateAttachmentExtractionInput in;
    in.attachmentId = id;
    in.text = "typed";
    in.sourceKind = "ignored";
    in.extraction = StructuredAttachmentExtractionInput{};
    in.extraction->extractionSource = "manual";
    in.extraction->sourceKind = " ";  // blank: falls back to the row's kind, not the input's
    in.extraction->visibleText = "  ";  // blank: no visible text, though the typed text still counts
    in.extraction->modelName = "m1";
    // The producer's own note path loses to the one derived from the document date, as the path
    // expected below shows.
    in.extraction->relatedDailyNotePath = "daily/elsewhere.md";
    in.extraction->documentDate = "March 5th, 2024";
    auto first = run(in);
    EXPECT_EQ(first.row.extraction_strategy, "manual");
    EXPECT_EQ(first.row.source_kind, "document");
    EXPECT_FALSE(first.row.visible_text);
    // No status was requested; the supplied content is enough to count the run as completed.
    EXPECT_EQ(first.row.extraction_status, "completed");
    EXPECT_EQ(first.row.related_daily_note_path, "daily/2024/03/2024-03-05.md");
    // The path comes from the date alone, while a page id would need an indexed note for that day.
    EXPECT_FALSE(first.row.related_daily_note_page_id);
    // The temporal passage stands for the date; no visible text, so no other passage.
    EXPECT_EQ(column("SELECT segment_type FROM attachment_segments WHERE extraction_id IS NOT NULL"),
              std::vector<std::string>{"temporal"});

    // The same input a second time finds the same id, so it updates the row and keeps its creation
    // time.
    auto again = run(in);
    EXPECT_EQ(again.row.id, first.row.id);
    EXPECT_EQ(again.row.created_at, first.row.created_at);
    // A run with another model and source kind gets an id of its own and is stored beside the
    // first instead of replacing it. The structured source kind also decides the target kind.
    in.extraction->modelName = "m2";
    in.extraction->sourceKind = "receipt";
    auto other = run(in);
    EXPECT_NE(other.row.id, first.row.id);
    EXPECT_EQ(other.row.target_kind, "receipt");
    EXPECT_EQ(column("SELECT COUNT(*) FROM attachment_extractions"), std::vector<std::string>{"2"});
}

// Completing a run with nothing but a title must still leave something to search, so the retrieval
// text itself, made of source kind and title, becomes the single passage.
TEST_F(ExtractionJob, CompletedWithoutContentSearchesItsRetrievalText) {
    const std::string id = add_attachment('d', "book.epub", "application/epub+zip");
    UpdateAttachmentExtractionInput in;
    in.attachmentId = id;
    in.extractionStatus = "completed";
    in.sourceTitle = "A Title";
    auto status = run(in);
    EXPECT_EQ(status.row.extraction_status, "completed");
    EXPECT_EQ(status.row.target_kind, "epub");
    EXPECT_EQ(column("SELECT content FROM attachment_segments WHERE extraction_id IS NOT NULL"),
              std::vector<std::string>{"Source kind: document\n\nTitle: A Title"});
}

TEST_F(ExtractionJob, UnknownAttachmentWritesNothing) {
    auto missing = extract_attachment(*m_state, text_input("att_missing", "x"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "attachment not found: att_missing");
    // The attachment is looked up before anything is written, so not even the vault folder
    // appears.
    EXPECT_FALSE(std::filesystem::exists(vault()));
    // Asking for the status of an unknown attachment is no error, unlike extracting it: the call
    // succeeds with an empty result.
    ASSERT_OK_AND_ASSIGN(auto none, attachment_extraction_status(*m_state, "att_missing"));
    EXPECT_FALSE(none);
}

TEST_F(ExtractionJob, SourceNoteOnlyForCompletedRunsAndItsPageReachesThePassages) {
    const std::string id = add_attachment('e', "doc.txt", "text/plain");
    int calls = 0;
    // Counts its calls, so the test can tell a note that was skipped from one that was made.
    CreateSourceNote note = [&](AppState&, const std::string& attachment_id) -> Result<std::optional<std::string>> {
        ++calls;
        EXPECT_EQ(attachment_id, id);
        return std::optional<std::string>("page_note");
    };
    UpdateAttachmentExtractionInput in;
    in.attachmentId = id;
    in.createSourceNote = true;
    // The note is requested, but the run does not complete, so the callback must not be reached.
    in.extractionStatus = "pending";
    run(in, note);
    EXPECT_EQ(calls, 0);
    // With the status unset and text present the run completes, which is what triggers the note.
    in.extractionStatus = std::nullopt;
    in.text = "words";
    auto status = run(in, note);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status.row.source_note_page_id, "page_note");
    // The passages carry the page id too, so the note has to be created before they are written.
    EXPECT_EQ(column("SELECT source_note_page_id FROM attachment_segments WHERE extraction_id IS NOT NULL"),
              std::vector<std::string>{"page_note"});

    // A failing note is not swallowed: its error becomes the result of the whole job.
    CreateSourceNote failing = [](AppState&, const std::string&) -> Result<std::optional<std::string>> {
        return Error("writing note failed");
    };
    auto failed = extract_attachment(*m_state, in, failing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "writing note failed");
}

// Eight runs race for the same text file, record and index rows. Which one finishes last is open,
// so the test checks only that every place agrees on the same winner.
TEST_F(ExtractionJob, ConcurrentRunsForOneAttachmentLeaveOneConsistentState) {
    const std::string id = add_attachment('f', "page.txt", "text/plain");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The loop variable is captured by value because it changes while the threads run; the id
        // and the state are shared by reference and outlive the join below.
        threads.emplace_back([&, i] {
            UpdateAttachmentExtractionInput in = text_input(id, "text " + std::to_string(i));
            in.extraction = StructuredAttachmentExtractionInput{};
            // Two model names give two extraction ids with four runs each, so threads collide on
            // the same row as well as competing across rows to be the latest.
            in.extraction->modelName = "model " + std::to_string(i % 2);
            EXPECT_OK(extract_attachment(*m_state, in));
        });
    }
    for (auto& t : threads) t.join();
    const std::string hash(64, 'f');
    ASSERT_OK_AND_ASSIGN(auto stored, load_portable_attachment_record(vault(), hash));
    ASSERT_TRUE(stored);
    // The text file, the extracted text and the latest extraction all tell the same run.
    auto latest = column("SELECT retrieval_text FROM attachment_extractions ORDER BY completed_at DESC, "
                         "updated_at DESC, created_at DESC, id DESC LIMIT 1");
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(stored->text, latest[0]);
    // If the writes of two runs interleaved, the index could hold one run's text and the store
    // another's.
    EXPECT_EQ(column("SELECT extracted_text FROM attachments"), latest);
    ASSERT_TRUE(stored->record.extractionsPath);
    // Dumping the text as JSON gives it the quotes and the escaped line breaks it has inside the
    // file, so a plain substring search can find it.
    EXPECT_NE(read_file(vault() / *stored->record.extractionsPath).find(nlohmann::json(latest[0]).dump()),
              std::string::npos);
    expect_healthy(*m_check);
}

}  // namespace
}  // namespace halvo
