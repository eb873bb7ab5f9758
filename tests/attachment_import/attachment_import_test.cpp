// The import pipeline on a real vault, index file, portable store and note writer.
#include "attachment_import/attachment_import.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "attachment_import/asset_copy.h"
#include "attachment_import/attachment_source_note.h"
#include "attachment_import/note_links.h"
#include "attachment_store/portable_store.h"
#include "attachments/attachment_rows.h"
#include "attachments/pdf_fixtures.h"
#include "core/note_files.h"
#include "core/sha256.h"
#include "ebook/epub_fixtures.h"
#include "image_optimization/image_fixtures.h"
#include "image_optimization/image_optimizer.h"
#include "index/sqlite_connection.h"
#include "notes/notes_fixture.h"
#include "support/local_date.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::local_date_today;
using testing::read_file;
using testing::write_file;

// Directory order is unspecified, so the names are sorted for comparison. With the error code, a
// missing assets folder gives an empty list instead of an exception.
std::vector<std::string> asset_names(const fs::path& vault) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(vault / "assets", ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Lines of ten words, so a PDF page shows them all.
std::string words(size_t count) {
    std::string out;
    // Nothing precedes the first word, a newline precedes every tenth and a blank the others:
    // words(12) is word0 to word9, a newline, then word10 and word11. Numbers start again at word0
    // after word96.
    for (size_t i = 0; i < count; ++i)
        out += (i == 0 ? "" : i % 10 ? " " : "\n") + std::string("word") + std::to_string(i % 97);
    return out;
}

// The body without the block ids the index writes into notes.
std::string without_ids(std::string text) {
    // The end is searched from the mark onwards, and 3 covers the closing "-->" itself. Each pass
    // removes one mark, so the loop ends when none is left.
    for (size_t at; (at = text.find(" <!-- id:")) != std::string::npos;) text.erase(at, text.find("-->", at) + 3 - at);
    return text;
}

// Runs imports against the real state of the notes fixture, with source files kept in a separate
// folder next to the test's other data.
class ImportTest : public testing::NotesFixture {
protected:
    // The hooks are global and may capture a test's locals. Clearing them here covers a test that
    // stops before its hook has fired.
    ~ImportTest() override {
        set_import_copy_hook(nullptr);
        set_note_placement_hook(nullptr);
    }
    fs::path outside(std::string_view name, std::string_view bytes) {
        fs::path path = m_temp / "outside" / name;
        write_file(path, bytes);
        return path;
    }
    // Only names the path and creates nothing, for files that a tool or a later step produces.
    fs::path outside_path(std::string_view name) { return m_temp / "outside" / name; }
    void run_tool_to(const fs::path& out, std::string command) {
        fs::create_directories(out.parent_path());
        // Every placeholder becomes the quoted path. Text right after it, as in {out}.jpg, stays
        // outside the quotes, and the shell joins both into one word.
        for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, "'" + out.string() + "'");
        testing::run_tool(command);
    }
    Result<ImportedAttachment> import(const std::string& input) { return import_attachment_file(*m_state, input); }
    // A failure to load is reported as a test failure, while a record that does not exist is
    // simply empty. Tests can therefore also use this to check that nothing was stored.
    std::optional<LoadedPortableAttachment> stored(const std::string& hash) {
        auto loaded = load_portable_attachment_record(vault(), hash);
        EXPECT_TRUE(loaded.ok());
        return loaded.ok() ? loaded.value() : std::nullopt;
    }
    // The count is cast to text because scalar results are compared as strings, such as "1".
    std::string count(const std::string& table) { return scalar("SELECT CAST(count(*) AS TEXT) FROM " + table); }
};

TEST_F(ImportTest, NewContentThenTheSameContentUnderOtherNames) {
    const std::string text = "Quarterly numbers\n\n" + words(300);
    const fs::path source = outside("My Notes (v2).TXT", text);
    const std::string hash = sha256_hex(text);

    // The surrounding blanks and quotes are not part of the path and must be stripped before the
    // file is looked up.
    auto first = import("  \"" + source.string() + "\"  ");
    ASSERT_OK(first);
    // The stem is lower-cased and each run of other characters becomes one hyphen: the blank and
    // "(" before v2 give one, the ")" after it gives the last. The extension is lower-cased too.
    const std::string name = local_date_today() + "_my-notes-v2-.txt";
    // The id is derived from the content hash, so equal bytes lead to the same id whatever the
    // file is called.
    EXPECT_EQ(first->id, "att_" + hash.substr(0, 24));
    EXPECT_EQ(first->relativePath, "assets/" + name);
    EXPECT_EQ(first->originalName, "My Notes (v2).TXT");
    EXPECT_EQ(first->mimeType, "text/plain");
    EXPECT_EQ(first->fileSize, text.size());
    EXPECT_EQ(first->extractedText, text);
    EXPECT_EQ(first->sourceKind, "document");
    EXPECT_FALSE(first->isDuplicate);
    ASSERT_TRUE(first->sourcePageId);
    EXPECT_EQ(first->sourceNoteTitle, "My Notes (v2)");
    EXPECT_EQ(read_file(vault() / first->relativePath), text);

    auto record = stored(hash);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->record.relativePath, first->relativePath);
    // The page exists only once the source note is written, so its id has to reach the reply, the
    // portable record and the index row alike.
    EXPECT_EQ(record->record.pageId, first->sourcePageId);
    EXPECT_EQ(record->record.textSource, "manual");
    ASSERT_EQ(record->record.linkedNotePaths.size(), 1u);
    EXPECT_EQ(scalar("SELECT page_id FROM attachments WHERE id='" + first->id + "'"), *first->sourcePageId);
    // The one link is the source note itself; the table mirrors the record's list of linked notes.
    EXPECT_EQ(count("attachment_note_links"), "1");
    EXPECT_NE(count("attachment_segments"), "0");

    // The same bytes from another folder, by URL, under another name: one attachment.
    const fs::path again = outside("elsewhere/other name.txt", text);
    // A file URL naming localhost means the local path after it, here with a plain blank in the
    // file name.
    auto second = import("file://localhost" + again.string());
    ASSERT_OK(second);
    EXPECT_TRUE(second->isDuplicate);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->relativePath, first->relativePath);
    // While the first copy is in place, the reply keeps the name and note of the first import and
    // ignores the new file name.
    EXPECT_EQ(second->originalName, first->originalName);
    EXPECT_EQ(second->sourcePageId, first->sourcePageId);
    EXPECT_EQ(second->extractedText, text);
    EXPECT_EQ(asset_names(vault()), std::vector<std::string>{name});
    EXPECT_EQ(count("attachments"), "1");

    auto json = to_json(*second);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // The keys are compared in sequence and are not alphabetical, so the reply has to keep the
    // order in which its fields are written.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "relativePath", "originalName", "mimeType", "fileSize",
                                              "extractedText", "sourceKind", "sourceTitle", "sourcePageId",
                                              "sourceNoteTitle", "isDuplicate", "optimizedRelativePath",
                                              "optimizedAbsolutePath", "optimizedMimeType", "optimizedBytes",
                                              "optimizedWidth", "optimizedHeight", "optimizedHash",
                                              "imageOptimizationStatus"}));
    // Absent values are present as null, so a reader of the reply finds every key.
    EXPECT_TRUE(json["sourceTitle"].is_null());
    EXPECT_TRUE(json["optimizedHash"].is_null());
}

// With the date in front, the copies of names of 245 to 255 bytes were too long for a file name
// and the import failed. The copy's name is cut (here also between the bytes of a "ü"); the
// record keeps the name, and the source note is written under a title that long.
TEST_F(ImportTest, LongNamesAreCutForTheCopyAndKeptInTheRecord) {
    // 23 letters of two bytes each make 46 bytes, and the first name has 201 + 46 + 4 = 251.
    std::string umlauts;
    for (int i = 0; i < 23; ++i) umlauts += "\xC3\xBC";
    struct Case {
        std::string name;
        std::string copy;  // after the date and "_"
    };
    // The date and "_" take 11 of the 255 bytes, and ".txt" takes 4, which leaves 240 for the
    // stem. After 201 letters q, 39 bytes remain, half a letter too many, so the cut falls back to
    // 38. With ".md" the stem may have 241 bytes.
    const Case cases[] = {
        {std::string(201, 'q') + umlauts + ".txt", std::string(201, 'q') + umlauts.substr(0, 38) + ".txt"},
        {std::string(252, 'm') + ".md", std::string(241, 'm') + ".md"},
        {std::string(241, 'p') + ".txt", std::string(240, 'p') + ".txt"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The running number makes each content different; otherwise the second and third file
        // would count as duplicates of the first.
        const std::string text = "Long named " + std::to_string(i++) + "\n\n" + words(20);
        ASSERT_OK_AND_ASSIGN(ImportedAttachment imported, import(outside(c.name, text).string()));
        EXPECT_EQ(fs::path(imported.relativePath).filename().native(), local_date_today() + "_" + c.copy);
        EXPECT_EQ(read_file(vault() / imported.relativePath), text);
        // Shortening applies to the copy alone: the reply and the record both carry the full name.
        EXPECT_EQ(imported.originalName, c.name);
        EXPECT_TRUE(imported.sourcePageId);
        auto record = stored(sha256_hex(text));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->record.originalName, c.name);
        EXPECT_EQ(record->record.relativePath, imported.relativePath);
    }
}

TEST_F(ImportTest, MissingCopyIsMadeAgainAndLegacyRowsGainARecord) {
    const fs::path source = outside("a.csv", "x,y\n1,2\n");
    const std::string hash = sha256_hex("x,y\n1,2\n");
    // The user's own file holds the first name: it is never touched.
    write_file(vault() / "assets" / (local_date_today() + "_a.csv"), "mine");
    // With the plain name taken, the copy moves on to the numbered one.
    auto first = import(source.string());
    ASSERT_OK(first);
    EXPECT_EQ(first->relativePath, "assets/" + local_date_today() + "_a-1.csv");

    // The index and the store still know the attachment, but its file is gone. The file added next
    // shares only the beginning of the name and must not be taken for the copy.
    fs::remove(vault() / first->relativePath);
    write_file(vault() / "assets" / (local_date_today() + "_a-1.csv.keep"), "unrelated");
    auto repaired = import(outside("renamed/A.CSV", "x,y\n1,2\n").string());
    ASSERT_OK(repaired);
    EXPECT_TRUE(repaired->isDuplicate);
    EXPECT_EQ(repaired->id, first->id);
    // The renamed source also reduces to a.csv. That name is still the user's, and the "-1" name
    // is free again, so the path comes out as before.
    EXPECT_EQ(repaired->relativePath, "assets/" + local_date_today() + "_a-1.csv");
    // Since the copy had to be made again, the name now comes from the file that supplied the
    // bytes, unlike a duplicate whose copy still exists.
    EXPECT_EQ(repaired->originalName, "A.CSV");
    EXPECT_EQ(read_file(vault() / repaired->relativePath), "x,y\n1,2\n");
    EXPECT_EQ(stored(hash)->record.relativePath, repaired->relativePath);
    EXPECT_EQ(read_file(vault() / "assets" / (local_date_today() + "_a.csv")), "mine");

    // A row from before the store: the import writes its record from the row.
    const std::string legacy_text = "legacy content";
    const std::string legacy_hash = sha256_hex(legacy_text);
    write_file(vault() / "assets" / "old.txt", legacy_text);
    // The row has an id that does not come from the hash, and it has no portable record. Its size
    // is the 14 bytes of the text.
    ASSERT_OK(execute_statements(db(), "INSERT INTO attachments (id, file_path, original_name, mime_type, file_hash, "
                                       "file_size, extracted_text, source_kind) VALUES ('att_legacy', "
                                       "'assets/old.txt', 'old.txt', 'text/plain', '" +
                                           legacy_hash + "', 14, 'legacy content', 'document')"));
    // Neither name nor id could match here, so the existing row is found through its file hash.
    auto legacy = import(outside("again.txt", legacy_text).string());
    ASSERT_OK(legacy);
    EXPECT_TRUE(legacy->isDuplicate);
    // The old id is kept and not replaced by one derived from the hash, so anything that refers to
    // the row stays valid.
    EXPECT_EQ(legacy->id, "att_legacy");
    EXPECT_EQ(legacy->relativePath, "assets/old.txt");
    EXPECT_EQ(legacy->extractedText, "legacy content");
    auto record = stored(legacy_hash);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->record.id, "att_legacy");
    // The text in the new record was taken over from the row.
    EXPECT_EQ(record->text, "legacy content");
}

// Refused inputs must be turned away before the assets folder is created or a row is written,
// which the checks after the loop confirm.
TEST_F(ImportTest, RefusalsLeaveNothingBehind) {
    const fs::path none = m_temp / "outside" / "none.pdf";
    ::mkfifo((m_temp / "pipe.txt").c_str(), 0600);
    write_file(m_temp / "outside" / "archive.zip", "PK");
    write_file(m_temp / "outside" / "README", "read me");
    write_file(m_temp / "outside" / "photo.JPG", "\xFF\xD8\xFF");
    struct Case {
        std::string input;
        std::string want;
    };
    // When the input was a URL, the message names both the resolved path and the value as given;
    // for a plain path the path alone is enough. A file without an extension is refused just like
    // one with an unknown extension.
    const Case cases[] = {
        {"file://" + none.string(), "No such file: " + none.string() + " (picker value: file://" + none.string() + ")"},
        {(m_temp / "pipe.txt").string(), "Not a regular file: " + (m_temp / "pipe.txt").string()},
        {(m_temp / "outside" / "archive.zip").string(), "Unsupported file type: application/octet-stream"},
        {(m_temp / "outside" / "README").string(), "Unsupported file type: application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = import(c.input);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.want);
    }
    EXPECT_FALSE(fs::exists(vault() / "assets"));
    EXPECT_EQ(count("attachments"), "0");

    // Images import without a note; the upper-case extension is still a JPEG.
    auto photo = import((m_temp / "outside" / "photo.JPG").string());
    ASSERT_OK(photo);
    // Three bytes are no complete picture, so the type can only come from the name, and an
    // incomplete image does not stop the import.
    EXPECT_EQ(photo->mimeType, "image/jpeg");
    EXPECT_EQ(photo->sourceKind, "image");
    EXPECT_FALSE(photo->sourcePageId);

    (void)m_state->db.with([](DbConnection& connection) {
        (void)connection.release();
        return Result<void>();
    });
    // Giving up the connection leaves the state without a database. Even content imported a moment
    // ago is then refused, with an error instead of a crash.
    auto closed = import((m_temp / "outside" / "photo.JPG").string());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "database not initialized");
}

// The threads race on the same new content, so looking it up, copying it and recording it must act
// as one step. Otherwise two threads could both find it new.
TEST_F(ImportTest, EightThreadsImportingOneNewFileMakeOneAttachment) {
    const std::string text = "shared content " + words(50);
    const fs::path source = outside("same.txt", text);
    // Every slot starts as an error, so a thread that stored no result would show up in the checks
    // below.
    std::vector<Result<ImportedAttachment>> results(8, Error("not run"));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            // Each thread reports itself and then yields until all eight have done so, which makes
            // the imports start as close together as possible.
            ready++;
            while (ready.load() < 8) std::this_thread::yield();
            // Each thread writes only its own slot, and the slots are read after the joins, so the
            // vector needs no lock.
            results[i] = import(source.string());
        });
    }
    for (auto& t : threads) t.join();
    int duplicates = 0;
    for (const auto& r : results) {
        ASSERT_OK(r);
        duplicates += r->isDuplicate ? 1 : 0;
        EXPECT_EQ(r->id, results[0]->id);
        EXPECT_EQ(r->relativePath, results[0]->relativePath);
    }
    // Exactly one import may see the content as new; the other seven have to find its result.
    EXPECT_EQ(duplicates, 7);
    EXPECT_EQ(asset_names(vault()).size(), 1u);
    EXPECT_EQ(count("attachments"), "1");
    // The source note must be unique as well: the files table holds a single path containing the
    // name.
    EXPECT_EQ(scalar("SELECT CAST(count(*) AS TEXT) FROM files WHERE file_path LIKE '%same%'"), "1");
}

TEST_F(ImportTest, AFileReplacedAfterHashingIsStoredAsCopied) {
    const fs::path source = outside("draft.txt", "first version");
    // The hook runs after the source was hashed and before it is copied. It clears itself first,
    // so the file is replaced once and later copies are left alone.
    set_import_copy_hook([&](const fs::path& path) {
        set_import_copy_hook(nullptr);
        write_file(path, "second version, written while importing");
    });
    auto imported = import(source.string());
    ASSERT_OK(imported);
    const std::string bytes = read_file(vault() / imported->relativePath);
    EXPECT_EQ(bytes, "second version, written while importing");
    const std::string hash = sha256_hex(bytes);
    // Id, record and size all follow the bytes that were copied. Using the earlier hash would file
    // the second version under the first one's identity.
    EXPECT_EQ(imported->id, "att_" + hash.substr(0, 24));
    auto record = stored(hash);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->record.fileSize, bytes.size());
    // Nothing may remain under the hash of the content that was never stored.
    EXPECT_FALSE(stored(sha256_hex("first version")));
    EXPECT_EQ(asset_names(vault()).size(), 1u);
}

TEST_F(ImportTest, FailedSourceNoteIsWrittenByTheNextImport) {
    const fs::path source = outside("annual_report-2024.txt", "Revenue grew. " + words(40));
    // Puts a file at the path chosen for the note just before it is placed. The note must not
    // replace it, so its creation fails.
    set_note_placement_hook([](const fs::path& target) {
        set_note_placement_hook(nullptr);
        write_file(target, "in the way");
    });
    auto failed = import(source.string());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "creating attachment source note for annual_report-2024.txt: File exists");
    // The attachment and its copy stay although the import reports an error; only the note is
    // missing, and that is what lets the next import finish the work.
    EXPECT_EQ(count("attachments"), "1");
    EXPECT_EQ(asset_names(vault()).size(), 1u);

    // The content is a known duplicate by now, yet an attachment without its note still gets one.
    // The blocking file remains, so the note needs another path.
    auto repaired = import(source.string());
    ASSERT_OK(repaired);
    EXPECT_TRUE(repaired->isDuplicate);
    // The title is the file's stem with underscores and hyphens turned into blanks.
    EXPECT_EQ(repaired->sourceNoteTitle, "annual report 2024");
}

TEST_F(ImportTest, SourceNotesOfDocumentsBooksAndKinds) {
    // A thousand words are far more than a preview holds, so the note has to cut them.
    auto pdf = import(outside("long.pdf", testing::pdf_with_text(words(1000))).string());
    ASSERT_OK(pdf);
    ASSERT_TRUE(pdf->sourcePageId);
    auto page = load_note_page(*m_state, *pdf->sourcePageId);
    ASSERT_OK(page);
    EXPECT_EQ(page->pageType, "source");
    // The index puts block ids into the body, so they are removed before comparing lines that
    // follow each other.
    EXPECT_NE(without_ids(page->body).find("Imported file: `" + local_date_today() + "_long.pdf`\nType: document\nThis source is indexed"),
              std::string::npos)
        << page->body;
    const std::string body = without_ids(page->body);
    const size_t preview = body.find("Preview:\n");
    ASSERT_NE(preview, std::string::npos);
    // 9 is the length of "Preview:" and its newline, which leaves just the preview text.
    const std::string shown = body.substr(preview + 9);
    // These three bytes are the UTF-8 form of the ellipsis that marks a cut preview.
    EXPECT_TRUE(shown.ends_with("\xE2\x80\xA6")) << shown.substr(shown.size() - 20);
    // The words are plain ASCII, so 1200 characters are 1200 bytes, and the ellipsis adds 3.
    EXPECT_EQ(shown.size(), 1200 + 3u);

    // The smallest useful book: the container names the package file, which carries title and
    // author and lists one chapter. The blanks around the author's name must not reach the note.
    std::vector<testing::ZipEntry> entries = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", testing::container_xml("content.opf")},
        {"content.opf", testing::package_xml("<dc:title>Field Guide</dc:title><dc:creator> Ann Lee </dc:creator>",
                                             {{"c", "c.xhtml"}}, {"c"})},
        {"c.xhtml", testing::xhtml("", "<h1>One</h1><p>" + words(400) + "</p>")},
    };
    testing::write_zip(m_temp / "outside" / "guide.epub", entries);
    auto book = import((m_temp / "outside" / "guide.epub").string());
    ASSERT_OK(book);
    EXPECT_EQ(book->sourceKind, "ebook");
    EXPECT_EQ(book->sourceTitle, "Field Guide");
    // The title from the book's metadata wins over the file name, which would have given "guide".
    EXPECT_EQ(book->sourceNoteTitle, "Field Guide");
    auto book_page = load_note_page(*m_state, *book->sourcePageId);
    ASSERT_OK(book_page);
    const std::string book_body = without_ids(book_page->body);
    EXPECT_NE(book_body.find("- Kind: ebook"), std::string::npos);
    EXPECT_NE(book_body.find("Type: ebook\nThis source is indexed for search and AI retrieval in Halvo.\n"
                                   "Author: Ann Lee\n\nPreview:"),
              std::string::npos)
        << book_body;

    // An image gets a note once its kind says it is a document of some sort.
    auto photo = import(outside("till.png", "\x89PNG\r\n").string());
    ASSERT_OK(photo);
    EXPECT_FALSE(photo->sourcePageId);
    struct Case {
        const char* kind;
        const char* type_line;
    };
    // The type line shows the kind with a blank in place of the underscore, while the note's
    // source_kind keeps the stored spelling.
    const Case cases[] = {{"receipt", "Type: receipt"}, {"document_image", "Type: document image"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Clearing the page id detaches the note of the previous round; with it still set, the
        // second kind would find that note instead of creating its own.
        ASSERT_OK(execute_statements(db(), std::string("UPDATE attachments SET page_id=NULL, source_kind='") + c.kind +
                                               "' WHERE id='" + photo->id + "'"));
        auto note = create_attachment_source_note(*m_state, photo->id);
        ASSERT_OK(note);
        ASSERT_TRUE(note.value());
        EXPECT_NE(note.value()->body.find(c.type_line), std::string::npos) << note.value()->body;
        EXPECT_NE(read_file(vault() / note.value()->filePath).find(std::string("source_kind: ") + c.kind),
                  std::string::npos);
    }
    // An unknown id is an error, unlike an attachment that merely gets no note, which is a success
    // with an empty value.
    auto unknown = create_attachment_source_note(*m_state, "att_missing");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "attachment not found: att_missing");
}

TEST_F(ImportTest, LinksSurviveARecreatedNote) {
    auto imported = import(outside("plan.txt", "the plan " + words(30)).string());
    ASSERT_OK(imported);
    write(std::string("Other.md"), "# Other\n");
    // Adds a link besides the source note's own. Writing the note again must not drop it.
    auto linked = link_attachments_to_note_paths(*m_state, vault(), {imported->id}, {"Other.md"});
    ASSERT_OK(linked);

    auto page = load_note_page(*m_state, *imported->sourcePageId);
    ASSERT_OK(page);
    // Only the file is removed, behind the application's back, so the attachment still carries the
    // page id of a note that no longer exists on disk.
    fs::remove(vault() / page->filePath);
    auto again = create_attachment_source_note(*m_state, imported->id);
    ASSERT_OK(again);
    ASSERT_TRUE(again.value());
    // The new file takes over the old page id, so references to the page keep working.
    EXPECT_EQ(again.value()->pageId, *imported->sourcePageId);
    EXPECT_TRUE(fs::exists(vault() / again.value()->filePath));
    auto record = stored(sha256_hex("the plan " + words(30)));
    ASSERT_TRUE(record);
    // The stored list is sorted and the note's path is only known at run time, so the expected
    // paths are sorted the same way.
    std::vector<std::string> want = {"Other.md", again.value()->filePath};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(record->record.linkedNotePaths, want);
    // Table and record must agree: a leftover row for the deleted file would make the count too
    // high.
    EXPECT_EQ(count("attachment_note_links"), std::to_string(want.size()));

    // A second call finds the note and writes nothing.
    const std::string before = read_file(vault() / again.value()->filePath);
    auto third = create_attachment_source_note(*m_state, imported->id);
    ASSERT_OK(third);
    EXPECT_EQ(third.value()->pageId, again.value()->pageId);
    EXPECT_EQ(read_file(vault() / again.value()->filePath), before);
}

TEST_F(ImportTest, ImagesGetTheirDerivativeOrItsFailure) {
    // The image is written by an outside tool, which needs the folder to exist.
    fs::create_directories(m_temp / "outside");
    testing::run_tool("convert -size 2400x1600 gradient:red-blue '" + (m_temp / "outside" / "wide.png").string() + "'");
    auto wide = import((m_temp / "outside" / "wide.png").string());
    ASSERT_OK(wide);
    EXPECT_EQ(wide->imageOptimizationStatus, "ready");
    ASSERT_TRUE(wide->optimizedRelativePath);
    EXPECT_TRUE(fs::exists(vault() / *wide->optimizedRelativePath));
    EXPECT_EQ(wide->optimizedAbsolutePath, (vault() / *wide->optimizedRelativePath).string());
    // The source is 2400 pixels wide, so a derivative of at most 1800 shows that it was scaled
    // down and not just copied.
    EXPECT_LE(wide->optimizedWidth.value_or(0), 1800u);
    EXPECT_TRUE(wide->optimizedHash);

    // A file that only claims to be a PNG still imports; the reply says what became of it.
    auto broken = import(outside("broken.png", "\x89PNG\r\n\x1a\nnot really").string());
    ASSERT_OK(broken);
    // A failed derivative is a status in the reply, not a failed import: the original is kept
    // either way.
    EXPECT_EQ(broken->imageOptimizationStatus, "generation_failed");
    EXPECT_FALSE(broken->optimizedRelativePath);
    EXPECT_FALSE(broken->optimizedBytes);

    // Files named as pictures are decoded only when their content is one: a JPEG named ".png" gets
    // its derivative, a PDF or SVG so named stays a plain attachment, never rendered.
    run_tool_to(outside_path("jpeg.png"), "convert -size 640x480 gradient:white-red {out}.jpg && mv {out}.jpg {out}");
    struct Case {
        std::string name;
        fs::path file;
        std::string status;
        std::optional<std::string> error;
    };
    // The message is a chain of contexts, outermost first, and ends with the cause. PDF and SVG
    // fail at the same check of the content, before any decoder runs.
    const std::string not_allowed =
        "reading original image header from memory: loading image from memory buffer: content is not a JPEG, PNG, "
        "GIF, WebP or HEIC/HEIF image";
    const Case cases[] = {
        {"JPEG named .png", outside_path("jpeg.png"), "ready", std::nullopt},
        {"PDF named .png", outside("document.png", testing::pdf_with_text("a page")), "generation_failed", not_allowed},
        {"SVG named .png",
         outside("drawing.png",
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\">"
                 "<rect width=\"300\" height=\"200\" fill=\"red\"/></svg>"),
         "generation_failed", not_allowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto imported = import(c.file.string());
        ASSERT_OK(imported);
        EXPECT_EQ(imported->mimeType, "image/png");
        EXPECT_EQ(imported->imageOptimizationStatus, c.status);
        // A path is given exactly when the status is "ready", so a caller never gets the path of a
        // derivative that was not made.
        EXPECT_EQ(imported->optimizedRelativePath.has_value(), c.status == "ready");
        // The stored original is byte for byte the source, whatever became of its derivative.
        EXPECT_EQ(read_file(vault() / imported->relativePath), read_file(c.file));
        auto loaded = stored(sha256_hex(read_file(c.file)));
        ASSERT_TRUE(loaded);
        // A failed attempt leaves an entry in the record as well, and that entry carries the
        // reason; a successful one has no error message.
        ASSERT_EQ(loaded->record.imageDerivatives.size(), 1u);
        EXPECT_EQ(loaded->record.imageDerivatives[0].errorMessage, c.error);
    }

    // Switched off in the configuration: nothing is attempted.
    ASSERT_OK(m_state->config.with([](HalvoConfig& config) {
        config.imageOptimization.enabled = false;
        return Result<void>();
    }));
    auto plain = import(outside("other.png", "\x89PNG\r\n\x1a\nother").string());
    ASSERT_OK(plain);
    // No status at all means that nothing was tried, which differs from the "generation_failed" of
    // an attempt gone wrong.
    EXPECT_FALSE(plain->imageOptimizationStatus);
}

TEST_F(ImportTest, AnImageWhoseDerivativeRunsOutOfTimeStillImports) {
    // 4000 x 3000 pixels of zeros: a small file whose decoding takes far longer than the budget.
    run_tool_to(outside_path("zeros.png"), "vips black {out} 4000 3000 --bands 3");
    ImageOptimizerTestSeams seams;
    // One millisecond is too short for twelve million pixels, so the time limit is hit on any
    // machine without the test having to wait.
    seams.derivative_time_budget = std::chrono::milliseconds(1);
    set_image_optimizer_seams_for_testing(seams);
    auto imported = import(outside_path("zeros.png").string());
    // The seams are global. They are reset before the first assertion, because a failed one leaves
    // the test at once and the tiny budget would carry over to later tests.
    set_image_optimizer_seams_for_testing({});
    ASSERT_OK(imported);
    // Running out of time is handled like any other failed derivative: the import goes through and
    // only the status tells.
    EXPECT_EQ(imported->imageOptimizationStatus, "generation_failed");
    EXPECT_FALSE(imported->optimizedRelativePath);
    EXPECT_EQ(read_file(vault() / imported->relativePath), read_file(outside_path("zeros.png")));
    EXPECT_EQ(count("attachments"), "1");
    auto loaded = stored(sha256_hex(read_file(outside_path("zeros.png"))));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->record.imageDerivatives.size(), 1u);
    EXPECT_EQ(loaded->record.imageDerivatives[0].errorMessage,
              "image derivative took longer than the 1-millisecond limit");

    // With its usual budget the same image gets its derivative at the next import.
    auto again = import(outside_path("zeros.png").string());
    ASSERT_OK(again);
    // A recorded failure is not final. The content is a duplicate, but the import tries the
    // derivative again and replaces the failed status.
    EXPECT_TRUE(again->isDuplicate);
    EXPECT_EQ(again->imageOptimizationStatus, "ready");
    // 4000 pixels are reduced to the limit of 1800, and the height follows in proportion: 3000 x
    // 1800 / 4000 = 1350.
    EXPECT_EQ(again->optimizedWidth, 1800u);
    EXPECT_EQ(again->optimizedHeight, 1350u);
}

}  // namespace
}  // namespace halvo
