#include "attachment_sync/portable_sync.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attachment_extraction/extraction_job.h"
#include "attachment_store/portable_store.h"
#include "core/sha256.h"
#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "state/app_state.h"
#include "support/state_over_index.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::open_state_over_index;
using testing::query_column;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The index's own checks. `attachments_fts` indexes only rows with text (by design), so it is checked
// for its own consistency; `attachment_segments_fts` also against its content table.
void expect_healthy(Database& db) {
    EXPECT_EQ(query_column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(query_column(db, "PRAGMA foreign_key_check").empty());
    EXPECT_OK(db.execute("INSERT INTO attachments_fts(attachments_fts) VALUES('integrity-check')"));
    EXPECT_OK(db.execute("INSERT INTO attachment_segments_fts(attachment_segments_fts, rank) VALUES('integrity-check', 1)"));
}

class PortableSync : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open() {
        m_state.reset();
        m_check.reset();
        open_state_over_index(m_dir, m_state, m_check);
    }

    fs::path vault() const { return m_dir / "vault"; }
    fs::path store() const { return attachments_store_dir(vault()); }

    // Runs the synchronisation; answers what it printed on standard error.
    std::string sync() {
        ::testing::internal::CaptureStderr();
        auto synced = run_portable_attachment_sync(*m_state);
        std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(synced.ok()) << (synced.ok() ? "" : synced.error().to_string()) << "\n" << printed;
        return printed;
    }

    std::vector<std::string> column(const std::string& sql) { return query_column(*m_check, sql); }

    // Every column of the rows, segments and links, a line each.
    std::vector<std::string> tables() {
        auto all = column("SELECT id || '|' || file_path || '|' || original_name || '|' || mime_type || '|' || file_hash "
                          "|| '|' || file_size || '|' || quote(extracted_text) || '|' || source_kind || '|' || "
                          "quote(source_title) || '|' || quote(source_author) || '|' || quote(page_id) FROM attachments "
                          "ORDER BY id");
        for (const auto& line :
             column("SELECT id || '|' || attachment_id || '|' || ordinal || '|' || label || '|' || locator || '|' || "
                    "content || '|' || segment_type || '|' || origin_type || '|' || quote(extraction_id) || '|' || "
                    "quote(extraction_source) || '|' || quote(source_kind) || '|' || quote(content_hash) || '|' || "
                    "quote(provenance_json) || '|' || quote(source_note_page_id) || '|' || quote(related_page_id) || "
                    "'|' || quote(related_note_path) FROM attachment_segments ORDER BY id"))
            all.push_back(line);
        for (const auto& line : column("SELECT attachment_id || '|' || note_path FROM attachment_note_links ORDER BY 1"))
            all.push_back(line);
        return all;
    }

    // Every column of the extraction rows, a line each.
    std::vector<std::string> extraction_rows() {
        std::string values;
        for (const auto& name : column("SELECT name FROM pragma_table_info('attachment_extractions') ORDER BY cid"))
            values += (values.empty() ? "quote(" : " || '|' || quote(") + name + ")";
        return column("SELECT " + values + " FROM attachment_extractions ORDER BY id");
    }

    // Makes each edit in turn: what `shown` shows changes, a run puts it back, and the run after that
    // writes nothing.
    void expect_each_edit_put_back(const std::vector<std::string>& edits,
                                   const std::function<std::vector<std::string>()>& shown) {
        const auto synced = shown();
        for (const auto& edit : edits) {
            SCOPED_TRACE(edit);
            ASSERT_OK(m_check->execute(edit));
            ASSERT_NE(shown(), synced);
            sync();
            EXPECT_EQ(shown(), synced);
            EXPECT_EQ(changes_during([&] { sync(); }), 0);
        }
    }

    // The rows the connection of the application changed during `body`.
    int64_t changes_during(const std::function<void()>& body) {
        int64_t before = 0, after = 0;
        EXPECT_OK(m_state->with_db([&](sqlite3& db) -> Result<void> {
            before = sqlite3_total_changes64(&db);
            return {};
        }));
        body();
        EXPECT_OK(m_state->with_db([&](sqlite3& db) -> Result<void> {
            after = sqlite3_total_changes64(&db);
            return {};
        }));
        return after - before;
    }

    // A row as an older version wrote it, through the schema's own statements and no store.
    void legacy_row(const std::string& hash, const std::string& path, const std::optional<std::string>& text,
                    const std::vector<std::string>& links = {}) {
        const std::string id = "att_" + hash.substr(0, 24);
        ASSERT_OK(m_check->execute("INSERT INTO attachments (id, file_path, original_name, mime_type, file_hash, "
                                   "file_size, extracted_text, source_kind) VALUES ('" + id + "', '" + path + "', '" +
                                   fs::path(path).filename().string() + "', 'text/plain', '" + hash + "', 5, " +
                                   (text ? "'" + *text + "'" : "NULL") + ", 'document')"));
        for (const auto& link : links)
            ASSERT_OK(m_check->execute("INSERT INTO attachment_note_links (attachment_id, note_path) VALUES ('" + id +
                                       "', '" + link + "')"));
    }

    // `count` records with a text, one segment and a link each, more than one slice of the table
    // reads holds; answers their ids.
    std::vector<std::string> many_records(int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            auto r = record(sha256_hex("many " + std::to_string(i)), "assets/file" + std::to_string(i) + ".txt");
            r.linkedNotePaths = {"notes/n" + std::to_string(i) + ".md"};
            r.createdAt = fmt::format("2026-01-{:02}T00:00:00+00:00", 1 + i % 28);
            r.textPath = portable_text_relative_path(r.fileHash);
            r.segmentsPath = portable_segments_relative_path(r.fileHash);
            const std::string text = "words of " + std::to_string(i);
            // Written directly: the store's own writer syncs every file to disk.
            write_file(store() / (r.fileHash + ".txt"), text);
            write_file(store() / (r.fileHash + ".segments.json"), write_portable_segments_json({{1, "L", "chunk-1", text}}));
            write_file(store() / (r.fileHash + ".json"), write_portable_record_json(r));
            ids.push_back(r.id);
        }
        return ids;
    }

    // A receipt photo in the store with a completed extraction; answers the extraction's status.
    AttachmentExtractionStatus receipt_with_extraction(const std::string& hash) {
        auto r = record(hash, "assets/receipt-" + hash.substr(0, 4) + ".png");
        r.mimeType = "image/png";
        EXPECT_OK(write_portable_attachment(vault(), r, std::nullopt, {}));
        sync();
        UpdateAttachmentExtractionInput in;
        in.attachmentId = r.id;
        in.extraction = StructuredAttachmentExtractionInput{};
        in.extraction->sourceKind = "receipt";
        in.extraction->summary = "Lunch receipt";
        in.extraction->facts = std::vector<std::string>{"Total 12.50"};
        in.extraction->visibleText = "Cafe Blue\nTotal 12.50";
        in.extraction->eventDate = "2024-03-05";
        auto made = extract_attachment(*m_state, in);
        EXPECT_OK(made);
        return made.ok() ? *made : AttachmentExtractionStatus{};
    }

    PortableAttachmentRecord record(const std::string& hash, const std::string& path) {
        PortableAttachmentRecord r;
        r.id = "att_" + hash.substr(0, 24);
        r.fileHash = hash;
        r.relativePath = path;
        r.originalName = fs::path(path).filename().string();
        r.mimeType = "text/plain";
        r.createdAt = "2026-01-01T00:00:00+00:00";
        return r;
    }

    TempDir m_dir;
    std::shared_ptr<AppState> m_state;
    std::optional<Database> m_check;
};

TEST_F(PortableSync, EmptyVaultTouchesNothing) {
    int64_t changed = changes_during([&] { EXPECT_EQ(sync(), ""); });
    EXPECT_EQ(changed, 0);
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(PortableSync, LegacyRowsMoveIntoTheStore) {
    const std::string with_original(64, '1'), without_original(64, '2');
    write_file(vault() / "assets/kept.txt", "alpha line\nbeta line\n");
    legacy_row(with_original, "assets/kept.txt", "alpha line beta line", {"notes/b.md", "notes/a.md"});
    legacy_row(without_original, "assets/gone.txt", "orphan words");
    sync();

    ASSERT_OK_AND_ASSIGN(auto kept, load_portable_attachment_record(vault(), with_original));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "alpha line beta line");
    EXPECT_EQ(kept->record.linkedNotePaths, (std::vector<std::string>{"notes/a.md", "notes/b.md"}));
    ASSERT_EQ(kept->segments.size(), 1u);
    EXPECT_EQ(kept->segments[0].content, "alpha line\n\nbeta line");
    ASSERT_OK_AND_ASSIGN(auto gone, load_portable_attachment_record(vault(), without_original));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, "orphan words");
    EXPECT_TRUE(gone->segments.empty());

    const std::string id = "att_" + with_original.substr(0, 24);
    EXPECT_EQ(column("SELECT id || ' ' || segment_type || ' ' || content_hash FROM attachment_segments"),
              std::vector<std::string>{id + ":1 document " + sha256_hex("alpha line\n\nbeta line")});
    EXPECT_EQ(column("SELECT note_path FROM attachment_note_links ORDER BY note_path"),
              (std::vector<std::string>{"notes/a.md", "notes/b.md"}));
    expect_healthy(*m_check);

    // Nothing differs now: a second run writes no file and no row.
    const auto record_bytes = read_file(portable_record_path(vault(), with_original));
    EXPECT_EQ(changes_during([&] { sync(); }), 0);
    EXPECT_EQ(read_file(portable_record_path(vault(), with_original)), record_bytes);
}

TEST_F(PortableSync, RowsFillWhatTheRecordLacksAndNeverEmptyIt) {
    struct Case {
        const char* name;
        std::optional<std::string> row_text;
        std::vector<std::string> row_links;
        std::optional<std::string> record_text;
        std::vector<std::string> record_links;
        std::optional<std::string> want_text;
        std::vector<std::string> want_links;
    };
    const Case cases[] = {
        {"table links replace the record's", "t", {"notes/a.md"}, "t", {}, "t", {"notes/a.md"}},
        {"row text fills a record without text", "row words", {}, std::nullopt, {"notes/r.md"}, "row words", {"notes/r.md"}},
        {"a row without text keeps the record's", std::nullopt, {"notes/n.md"}, "record words", {}, "record words", {"notes/n.md"}},
        {"nothing to add", std::nullopt, {}, "record words", {"notes/r.md"}, "record words", {"notes/r.md"}},
    };
    char digit = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hash(64, digit++);
        const std::string path = "assets/" + std::string(1, digit) + ".txt";
        auto r = record(hash, path);
        r.linkedNotePaths = c.record_links;
        ASSERT_OK(write_portable_attachment(vault(), r, c.record_text, {}));
        legacy_row(hash, path, c.row_text, c.row_links);
        sync();
        ASSERT_OK_AND_ASSIGN(auto loaded, load_portable_attachment_record(vault(), hash));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->text, c.want_text);
        EXPECT_EQ(loaded->record.linkedNotePaths, c.want_links);
        EXPECT_EQ(column("SELECT extracted_text FROM attachments WHERE file_hash='" + hash + "'"),
                  std::vector<std::string>{c.want_text.value_or("NULL")});
    }
}

TEST_F(PortableSync, UnreadableRecordsAreSkippedAndTheirRowsKept) {
    // A record whose text file was deleted, with an index row: its rows stay, the rest syncs.
    const std::string broken(64, 'b'), fine(64, 'f'), corrupt(64, 'c');
    ASSERT_OK(write_portable_attachment(vault(), record(broken, "assets/broken.txt"), "broken words", {{1, "L", "chunk-1", "broken words"}}));
    sync();
    fs::remove(store() / (broken + ".txt"));
    ASSERT_OK(write_portable_attachment(vault(), record(fine, "assets/fine.txt"), "fine words", {}));
    // A record file that does not parse and no row names: reported, left in place.
    write_file(store() / (corrupt + ".json"), "{ not json");
    // A record naming a text file outside the store: refused, so its words never reach search.
    write_file(vault() / "secret.txt", "marker words");
    auto outside = record(std::string(64, 'd'), "assets/d.txt");
    write_file(store() / (std::string(64, 'd') + ".json"),
               "{\"schemaVersion\":4,\"id\":\"" + outside.id + "\",\"fileHash\":\"" + outside.fileHash +
                   "\",\"relativePath\":\"assets/d.txt\",\"originalName\":\"d.txt\",\"mimeType\":\"text/plain\","
                   "\"fileSize\":1,\"createdAt\":\"x\",\"textPath\":\"../../secret.txt\",\"textSource\":\"manual\"}");

    const std::string printed = sync();
    EXPECT_NE(printed.find("[attachment_sync] skipping corrupt attachment manifest " + (store() / (broken + ".json")).string() +
                           ": reading attachment text _halvo/attachments/" + broken + ".txt"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("skipping corrupt attachment manifest " + (store() / (corrupt + ".json")).string()), std::string::npos);
    EXPECT_NE(printed.find("skipping corrupt attachment manifest " + (store() / (std::string(64, 'd') + ".json")).string()),
              std::string::npos);
    EXPECT_TRUE(fs::exists(store() / (corrupt + ".json")));
    EXPECT_EQ(column("SELECT file_path FROM attachments ORDER BY file_path"),
              (std::vector<std::string>{"assets/broken.txt", "assets/fine.txt"}));
    EXPECT_EQ(column("SELECT content FROM attachment_segments"), std::vector<std::string>{"broken words"});
    ASSERT_OK_AND_ASSIGN(auto hits, m_state->with_db([](sqlite3& db) { return search_attachments_fts(db, "marker", 10); }));
    EXPECT_TRUE(hits.empty());
    // Each unreadable record is told once per run.
    EXPECT_EQ(printed.find(broken + ".json"), printed.rfind(broken + ".json"));
}

TEST_F(PortableSync, FilesDroppedIntoAssetsAreAdoptedOnlyWhenTheyAreTheVaults) {
    write_file(vault() / "assets/dropped.txt", "dropped words\n");
    write_file(vault() / "assets/blob.bin", "binary");
    write_file(vault() / "assets/sub/inner.txt", "not entered");
    write_file(m_dir / "outside/history.txt", "outside secret");
    fs::create_symlink(m_dir / "outside/history.txt", vault() / "assets/notes.txt");
    sync();
    const std::string hash = sha256_hex("dropped words\n");
    EXPECT_EQ(column("SELECT file_path || ' ' || id FROM attachments"),
              std::vector<std::string>{"assets/dropped.txt att_" + hash.substr(0, 24)});
    ASSERT_OK_AND_ASSIGN(auto adopted, load_portable_attachment_record(vault(), hash));
    ASSERT_TRUE(adopted);
    const std::string created = adopted->record.createdAt;
    EXPECT_EQ(adopted->record.textSource, "manual");
    EXPECT_EQ(adopted->record.fileSize, 14u);

    // A copy under another name: the record follows the new copy; the next run moves it back.
    fs::copy_file(vault() / "assets/dropped.txt", vault() / "assets/again.txt");
    sync();
    EXPECT_EQ(column("SELECT file_path || ' ' || extracted_text FROM attachments"),
              std::vector<std::string>{"assets/again.txt dropped words"});
    sync();
    EXPECT_EQ(column("SELECT file_path || ' ' || extracted_text FROM attachments"),
              std::vector<std::string>{"assets/dropped.txt dropped words"});
    EXPECT_EQ(column("SELECT content FROM attachment_segments"), std::vector<std::string>{"dropped words"});
    ASSERT_OK_AND_ASSIGN(auto later, load_portable_attachment_record(vault(), hash));
    EXPECT_EQ(later->record.createdAt, created);

    // An assets folder that is a link leads out of the vault: nothing in it is adopted (the
    // attachment already known comes back from its row).
    fs::remove_all(vault() / "assets");
    fs::create_symlink(m_dir / "outside", vault() / "assets");
    sync();
    EXPECT_EQ(column("SELECT file_path FROM attachments"), std::vector<std::string>{"assets/dropped.txt"});
}

// The rebuild compares with the tables as read before the store was; a change made meanwhile, by
// another connection or by the application's own, must still be seen: a row no record names goes.
TEST_F(PortableSync, RowsWrittenWhileTheStoreIsReadAreReconciled) {
    struct Case {
        const char* writer;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"another connection", [&](const std::string& sql) { ASSERT_OK(m_check->execute(sql)); }},
        {"the application's connection",
         [&](const std::string& sql) {
             ASSERT_OK(m_state->with_db([&](sqlite3& db) { return execute_statements(db, sql); }));
         }},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        const std::string name = "dropped" + std::to_string(++run) + ".txt";
        write_file(vault() / "assets" / name, "dropped words " + name);
        const std::string stray = "att_stray" + std::to_string(run);
        AttachmentSyncHooks hooks;
        // Runs between reading the tables and the rebuild, for the file the run adopts.
        hooks.ensure_image_derivative = [&](const fs::path&, const LoadedPortableAttachment&)
            -> Result<std::optional<PortableAttachmentRecord>> {
            c.write("INSERT INTO attachments (id, file_path, original_name, mime_type, file_hash, file_size, source_kind) "
                    "VALUES ('" + stray + "', 'assets/" + stray + ".txt', 'x.txt', 'text/plain', '" + std::string(64, 'e') +
                    "', 1, 'document')");
            return std::optional<PortableAttachmentRecord>{};
        };
        ::testing::internal::CaptureStderr();
        auto synced = materialize_portable_attachments(*m_state, vault(), true, hooks);
        ::testing::internal::GetCapturedStderr();
        ASSERT_OK(synced);
        EXPECT_EQ(column("SELECT count(*) FROM attachments WHERE id LIKE 'att_stray%'"), std::vector<std::string>{"0"});
        EXPECT_EQ(column("SELECT count(*) FROM attachments WHERE file_path='assets/" + name + "'"),
                  std::vector<std::string>{"1"});
    }
    expect_healthy(*m_check);
}

// What the tables already hold is not kept in memory once the store is read; when the tables change
// before the rebuild, the record is read again, so the rebuild never writes a row without its text
// or segments.
TEST_F(PortableSync, AttachmentsChangedInTheTablesBeforeTheRebuildGetTheirWholeRecordBack) {
    const auto ids = many_records(3);
    receipt_with_extraction(std::string(64, '7'));
    sync();
    const auto synced = tables();
    const auto extractions = extraction_rows();
    write_file(vault() / "assets/dropped.txt", "dropped words");
    AttachmentSyncHooks hooks;
    // Runs between reading the store and the rebuild, for the file the run adopts.
    hooks.ensure_image_derivative = [&](const fs::path&, const LoadedPortableAttachment&)
        -> Result<std::optional<PortableAttachmentRecord>> {
        EXPECT_OK(m_check->execute("UPDATE attachments SET extracted_text = 'other' WHERE id='" + ids[1] + "'"));
        EXPECT_OK(m_check->execute("UPDATE attachment_segments SET label = 'other' WHERE attachment_id='" + ids[2] + "'"));
        EXPECT_OK(m_check->execute("UPDATE attachment_extractions SET visible_text = 'other'"));
        return std::optional<PortableAttachmentRecord>{};
    };
    ::testing::internal::CaptureStderr();
    auto synced_again = materialize_portable_attachments(*m_state, vault(), true, hooks);
    ::testing::internal::GetCapturedStderr();
    ASSERT_OK(synced_again);
    auto now = tables();
    std::erase_if(now, [](const std::string& line) { return line.find("dropped") != std::string::npos; });
    EXPECT_EQ(now, synced);
    EXPECT_EQ(extraction_rows(), extractions);
    EXPECT_EQ(changes_during([&] { sync(); }), 0);
    expect_healthy(*m_check);
}

// A large store is read by several threads: every record still lands once, in file-name order,
// and an unreadable one among them is told once and skipped.
TEST_F(PortableSync, LargeStoreReadsEveryRecordOnce) {
    constexpr int k_records = 300;
    std::string corrupt;
    for (int i = 0; i < k_records; ++i) {
        const std::string hash = sha256_hex("record " + std::to_string(i));
        if (i == 150) corrupt = hash;
        write_file(store() / (hash + ".json"),
                   i == 150 ? std::string("{ broken")
                            : "{\"schemaVersion\":4,\"id\":\"att_" + hash.substr(0, 24) + "\",\"fileHash\":\"" + hash +
                                  "\",\"relativePath\":\"assets/file" + std::to_string(i) +
                                  ".txt\",\"originalName\":\"f.txt\",\"mimeType\":\"text/plain\",\"fileSize\":1,"
                                  "\"createdAt\":\"x\",\"textSource\":\"none\"}");
    }
    const std::string printed = sync();
    EXPECT_EQ(column("SELECT count(*) FROM attachments"), std::vector<std::string>{std::to_string(k_records - 1)});
    const std::string line = "skipping corrupt attachment manifest " + (store() / (corrupt + ".json")).string();
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    EXPECT_EQ(printed.find(line), printed.rfind(line));
    const std::string last = sha256_hex("record 299");
    EXPECT_EQ(column("SELECT file_path FROM attachments WHERE id='att_" + last.substr(0, 24) + "'"),
              std::vector<std::string>{"assets/file299.txt"});
    EXPECT_EQ(changes_during([&] { sync(); }), 0);
}

// The tables are read in slices of attachments: what lies in any slice, between two slices or
// beyond the last is compared, so strays anywhere go and changed segments anywhere come back.
TEST_F(PortableSync, EveryPartOfALargeIndexIsCompared) {
    constexpr int k_records = 1100;
    std::vector<std::string> ids = many_records(k_records);
    sync();
    std::sort(ids.begin(), ids.end());
    const auto segments_sql = "SELECT id || ' ' || label || ' ' || content FROM attachment_segments ORDER BY id";
    const auto links_sql = "SELECT attachment_id || ' ' || note_path FROM attachment_note_links ORDER BY 1";
    const auto segments = column(segments_sql);
    const auto links = column(links_sql);
    ASSERT_EQ(segments.size(), size_t(k_records));

    ASSERT_OK(m_check->execute("PRAGMA foreign_keys=OFF"));
    for (const std::string& stray : {std::string("att_"), ids[600] + "x", ids[999] + "x", std::string("zzz")}) {
        ASSERT_OK(m_check->execute("INSERT INTO attachment_segments (id, attachment_id, ordinal, label, locator, content) "
                                   "VALUES ('" + stray + ":1', '" + stray + "', 1, 'L', 'chunk-1', 'stray words')"));
        ASSERT_OK(m_check->execute("INSERT INTO attachment_note_links (attachment_id, note_path) VALUES ('" + stray +
                                   "', 'notes/stray.md')"));
    }
    ASSERT_OK(m_check->execute("UPDATE attachment_segments SET label='changed' WHERE attachment_id IN ('" + ids[0] +
                               "', '" + ids[500] + "', '" + ids[1099] + "')"));
    sync();
    EXPECT_EQ(column(segments_sql), segments);
    EXPECT_EQ(column(links_sql), links);
    EXPECT_EQ(changes_during([&] { sync(); }), 0);
    expect_healthy(*m_check);
}

// Every column is compared, not only its length: a change anywhere in a row, a segment or a link,
// even one that keeps a value's size or moves bytes from one column to the next, is put back, and
// the run after it writes nothing. A segment handed to another attachment comes back to its own.
TEST_F(PortableSync, AnyChangedColumnIsPutBack) {
    many_records(3);
    sync();
    const std::string first = "(SELECT min(id) FROM attachments)";
    const std::vector<std::string> edits = {
        "UPDATE attachments SET extracted_text = substr(extracted_text, 1, length(extracted_text) - 1) || 'X' WHERE id=" + first,
        "UPDATE attachments SET extracted_text = NULL WHERE id=" + first,
        "UPDATE attachments SET extracted_text = extracted_text || ' ' WHERE id=" + first,
        "UPDATE attachments SET source_title = '' WHERE id=" + first,
        "UPDATE attachments SET file_size = file_size + 1 WHERE id=" + first,
        "UPDATE attachment_segments SET label = locator, locator = label WHERE attachment_id=" + first,
        "UPDATE attachment_segments SET label = label || substr(locator, 1, 1), locator = substr(locator, 2) "
        "WHERE attachment_id=" + first,
        "UPDATE attachment_segments SET content_hash = NULL WHERE attachment_id=" + first,
        "UPDATE attachment_segments SET provenance_json = '' WHERE attachment_id=" + first,
        "UPDATE attachment_segments SET id = id || 'x' WHERE attachment_id=" + first,
        "UPDATE attachment_segments SET ordinal = ordinal + 1 WHERE attachment_id=" + first,
        "UPDATE attachment_segments SET attachment_id = (SELECT max(id) FROM attachments) WHERE attachment_id=" + first,
        "DELETE FROM attachment_note_links WHERE attachment_id=" + first,
    };
    expect_each_edit_put_back(edits, [&] { return tables(); });
    expect_healthy(*m_check);
}

// An extraction row is compared whole: a change to any column, NULL against an empty text or a zero
// included, or bytes moved between columns, is put back from the extractions file, and the run after
// it writes nothing.
TEST_F(PortableSync, AnyChangedExtractionColumnIsPutBack) {
    receipt_with_extraction(std::string(64, '7'));
    sync();
    ASSERT_EQ(extraction_rows().size(), 1u);
    const std::vector<std::string> edits = {
        "UPDATE attachment_extractions SET visible_text = substr(visible_text, 1, length(visible_text) - 1) || 'X'",
        "UPDATE attachment_extractions SET summary = summary || ' '",
        "UPDATE attachment_extractions SET provider_name = ''",
        "UPDATE attachment_extractions SET extraction_duration_ms = 0",
        "UPDATE attachment_extractions SET attempt_count = attempt_count + 1",
        "UPDATE attachment_extractions SET completed_at = NULL",
        "UPDATE attachment_extractions SET source_title = ifnull(source_title, '') || substr(summary, 1, 1), "
        "summary = substr(summary, 2)",
        "UPDATE attachment_extractions SET id = id || 'x'",
        "DELETE FROM attachment_extractions",
    };
    expect_each_edit_put_back(edits, [&] {
        auto shown = extraction_rows();
        for (auto& line : tables()) shown.push_back(std::move(line));
        return shown;
    });
    expect_healthy(*m_check);
}

// The source notes are asked for every row once, oldest first, however many slices the rows fill.
TEST_F(PortableSync, SourceNotesFollowEveryRowInListOrder) {
    many_records(1100);
    AttachmentSyncHooks hooks;
    std::vector<std::string> asked;
    hooks.needs_source_note = [](const AttachmentRow& row) { return row.id.back() != '0'; };
    hooks.create_source_note = [&](AppState&, const std::string& id) -> Result<void> {
        asked.push_back(id);
        return {};
    };
    ::testing::internal::CaptureStderr();
    auto synced = run_portable_attachment_sync(*m_state, hooks);
    ::testing::internal::GetCapturedStderr();
    ASSERT_OK(synced);
    EXPECT_EQ(asked, column("SELECT id FROM attachments WHERE substr(id, -1) <> '0' ORDER BY created_at, id"));
    EXPECT_GT(asked.size(), 1000u);
}

// One index serves every vault the configuration names in turn. Rows written for another vault
// are that vault's: the vault in force gets no record and no source note for them, its tables show
// its own attachments alone, and going back shows the first vault's again. Rows without a record
// in the vault they were written for still move into its store, however its folder is named.
TEST_F(PortableSync, AnotherVaultsRowsStayOutOfTheVaultInForce) {
    const fs::path first = vault(), second = m_dir / "second vault", empty = m_dir / "empty", link = m_dir / "link";
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    const std::string a_id = "att_" + a.substr(0, 24), b_id = "att_" + b.substr(0, 24), c_id = "att_" + c.substr(0, 24);
    ASSERT_OK(write_portable_attachment(first, record(a, "assets/a.txt"), "first vault words", {}));
    ASSERT_OK(write_portable_attachment(second, record(b, "assets/b.txt"), "second vault words", {}));
    fs::create_directories(empty);
    fs::create_directory_symlink(first, link);
    const auto store_files = [](const fs::path& folder) {
        std::vector<std::string> names;
        if (!fs::exists(attachments_store_dir(folder))) return names;
        for (const auto& entry : fs::directory_iterator(attachments_store_dir(folder)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto first_files = store_files(first), second_files = store_files(second);
    std::vector<std::string> asked;
    AttachmentSyncHooks hooks;
    hooks.needs_source_note = [](const AttachmentRow&) { return true; };
    hooks.create_source_note = [&](AppState&, const std::string& id) -> Result<void> {
        asked.push_back(id);
        return {};
    };
    const auto sync_on = [&](const fs::path& folder) {
        HalvoConfig config = m_state->copy_config().value();
        config.notesDir = folder.string();
        ASSERT_OK(m_state->config.replace(config));
        asked.clear();
        ::testing::internal::CaptureStderr();
        auto synced = run_portable_attachment_sync(*m_state, hooks);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(synced.ok()) << synced.error().to_string() << "\n" << printed;
    };
    const std::string ids = "SELECT id FROM attachments ORDER BY id";

    sync_on(first);
    EXPECT_EQ(column(ids), std::vector<std::string>{a_id});
    sync_on(second);
    EXPECT_EQ(store_files(second), second_files);
    EXPECT_EQ(column(ids), std::vector<std::string>{b_id});
    EXPECT_EQ(asked, std::vector<std::string>{b_id});
    sync_on(empty);
    EXPECT_FALSE(fs::exists(attachments_store_dir(empty)));
    EXPECT_TRUE(column(ids).empty());
    EXPECT_TRUE(asked.empty());
    sync_on(first);
    EXPECT_EQ(store_files(first), first_files);
    EXPECT_EQ(column(ids), std::vector<std::string>{a_id});
    EXPECT_EQ(column("SELECT extracted_text FROM attachments"), std::vector<std::string>{"first vault words"});
    expect_healthy(*m_check);

    // A row an older version wrote, no record behind it, and the same vault through a link.
    legacy_row(c, "assets/c.txt", "older words");
    sync_on(link);
    EXPECT_EQ(column(ids), (std::vector<std::string>{a_id, c_id}));
    ASSERT_OK_AND_ASSIGN(auto carried, load_portable_attachment_record(first, c));
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->text, "older words");
    EXPECT_EQ(store_files(second), second_files);
}

// Two moves in quick succession start a run for each folder. A run whose folder the configuration
// left while it read the store writes no table: committing after the later folder's run, it left the
// tables showing the folder no longer in force.
TEST_F(PortableSync, ARunForAFolderTheConfigurationLeftWritesNoTable) {
    const fs::path second = m_dir / "second";
    ASSERT_OK(write_portable_attachment(vault(), record(std::string(64, 'a'), "assets/a.txt"), "first words", {}));
    sync();
    const auto before = tables();
    write_file(vault() / "assets/dropped.txt", "dropped words");
    AttachmentSyncHooks hooks;
    // Runs after the store was read, before the rebuild.
    hooks.ensure_image_derivative = [&](const fs::path&, const LoadedPortableAttachment&)
        -> Result<std::optional<PortableAttachmentRecord>> {
        HalvoConfig config = m_state->copy_config().value();
        config.notesDir = second.string();
        EXPECT_OK(m_state->config.replace(config));
        return std::optional<PortableAttachmentRecord>{};
    };
    ::testing::internal::CaptureStderr();
    auto synced = materialize_portable_attachments(*m_state, vault(), true, hooks);
    ::testing::internal::GetCapturedStderr();
    ASSERT_OK(synced);
    EXPECT_EQ(tables(), before);

    ASSERT_OK(write_portable_attachment(second, record(std::string(64, 'b'), "assets/b.txt"), "second words", {}));
    sync();
    EXPECT_EQ(column("SELECT file_path FROM attachments"), std::vector<std::string>{"assets/b.txt"});
}

TEST_F(PortableSync, DuplicateRecordsAndPaths) {
    // Two record files carrying the same hash: the later file name wins.
    const std::string hash(64, 'e');
    auto first = record(hash, "assets/first.txt");
    ASSERT_OK(write_portable_attachment(vault(), first, "first", {}));
    auto second = first;
    second.relativePath = "assets/second.txt";
    write_file(store() / "zz-copy.json", write_portable_record_json(second));
    // Two hashes naming one path: the row written last for that path stays.
    auto same_path = record(std::string(64, '9'), "assets/second.txt");
    ASSERT_OK(write_portable_attachment(vault(), same_path, "other", {}));
    sync();
    EXPECT_EQ(column("SELECT id FROM attachments"), std::vector<std::string>{second.id});
    expect_healthy(*m_check);
}

TEST_F(PortableSync, ExtractionsSurviveARebuildFromTheStore) {
    const std::string hash(64, '7');
    const std::string id = "att_" + hash.substr(0, 24);
    const AttachmentExtractionStatus made = receipt_with_extraction(hash);
    auto segments_sql = "SELECT id || ' ' || segment_type || ' ' || locator || ' ' || ifnull(provenance_json, '') "
                        "FROM attachment_segments ORDER BY id";
    const auto segments_before = column(segments_sql);
    const auto extraction_before = extraction_rows();
    const auto search = [&](const char* word) {
        auto hits = m_state->with_db([&](sqlite3& db) { return search_attachments_fts(db, word, 10); });
        EXPECT_OK(hits);
        return hits.ok() ? hits->size() : 0u;
    };
    EXPECT_EQ(search("cafe"), 1u);

    // Unchanged: nothing written.
    EXPECT_EQ(changes_during([&] { sync(); }), 0);
    // A new index file (a restart onto a lost database) comes back with the same extraction.
    m_state.reset();
    m_check.reset();
    fs::remove(m_dir / "index.db");
    open();
    sync();
    ASSERT_OK_AND_ASSIGN(auto status, attachment_extraction_status(*m_state, id));
    ASSERT_TRUE(status);
    EXPECT_EQ(extraction_status_json(*status), extraction_status_json(made));
    EXPECT_EQ(column(segments_sql), segments_before);
    EXPECT_EQ(extraction_rows(), extraction_before);
    EXPECT_EQ(search("cafe"), 1u);
    expect_healthy(*m_check);

    // Only what changed is rewritten: one record's text.
    auto other = record(std::string(64, '8'), "assets/other.txt");
    ASSERT_OK(write_portable_attachment(vault(), other, "other words", {{1, "L", "chunk-1", "other words"}}));
    sync();
    ASSERT_OK(m_check->execute("CREATE TABLE touched (what TEXT)"));
    for (const char* table : {"attachments", "attachment_segments", "attachment_extractions"}) {
        for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
            const std::string row = std::string(op) == "DELETE" ? "old" : "new";
            ASSERT_OK(m_check->execute(fmt::format("CREATE TRIGGER touched_{0}_{1} AFTER {1} ON {0} BEGIN INSERT INTO "
                                                   "touched VALUES ('{0} ' || {2}.id); END",
                                                   table, op, row)));
        }
    }
    ASSERT_OK(write_portable_attachment(vault(), other, "changed words", {{1, "L", "chunk-1", "changed words"}}));
    sync();
    EXPECT_EQ(column("SELECT what FROM touched ORDER BY what"),
              (std::vector<std::string>{"attachment_segments " + other.id + ":1", "attachments " + other.id}));
    EXPECT_EQ(column(segments_sql).size(), segments_before.size() + 1);
    EXPECT_EQ(search("changed"), 1u);
    expect_healthy(*m_check);
}

}  // namespace
}  // namespace halvo
