/*
 * Drives the attachment store on real files in temporary vaults: writing, loading and updating the
 * text, segments and record kept for one file hash. A write normalises the record, stores it as
 * JSON beside an optional text file and segments file, and returns the record as stored, which the
 * tests compare with the files and with a later load. An update hands the current content to a
 * callback and stores what that returns. The failure tests plant broken, linked or foreign files,
 * or pass bad hashes and paths, and expect an error.
 */
#include "attachment_store/portable_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string k_hash = std::string(63, 'b') + "1";

// The backslashes in relativePath make writes with this record go through the separator rewriting;
// what comes back is assets/2024/a.pdf. With the default MIME type, stored text is labelled
// pdf_text.
PortableAttachmentRecord record(std::string mime = "application/pdf") {
    PortableAttachmentRecord r;
    r.id = "att_" + k_hash.substr(0, 24);
    r.fileHash = k_hash;
    r.relativePath = "assets\\2024\\a.pdf";
    r.originalName = "a.pdf";
    r.mimeType = std::move(mime);
    r.fileSize = 10;
    r.createdAt = "2024-01-01T00:00:00+00:00";
    return r;
}

// Sets no derivativeRelativePath. A derivative without one is kept on reading, while one whose
// path did not fit the hash would be dropped and lower the count in the concurrency test.
PortableImageDerivativeRecord derivative(std::string profile) {
    PortableImageDerivativeRecord d;
    d.profileId = std::move(profile);
    d.sourceHash = k_hash;
    return d;
}

// The files of one attachment differ only in what follows the hash: .json, .txt or .segments.json.
fs::path store_file(const TempDir& vault, const std::string& suffix) {
    return attachments_store_dir(vault.path()) / (k_hash + suffix);
}

TEST(PortableStore, WritesTrimmedTextSegmentsAndRecord) {
    TempDir vault;
    std::vector<AttachmentSegment> segments = {{1, "a", "chunk-1", "word"}};
    ASSERT_OK_AND_ASSIGN(auto written, write_portable_attachment(vault.path(), record(), "  word\n", segments));
    EXPECT_EQ(written.textPath, "_halvo/attachments/" + k_hash + ".txt");
    EXPECT_EQ(written.textSource, "pdf_text");
    EXPECT_EQ(written.relativePath, "assets/2024/a.pdf");
    EXPECT_EQ(written.segmentsPath, "_halvo/attachments/" + k_hash + ".segments.json");
    EXPECT_EQ(testing::read_file(store_file(vault, ".txt")), "word");
    // The returned record is what was stored, not what was passed in, so a caller that goes on
    // with it starts from the state on disk.
    EXPECT_EQ(testing::read_file(store_file(vault, ".json")), write_portable_record_json(written));

    ASSERT_OK_AND_ASSIGN(auto loaded, load_portable_attachment_record(vault.path(), k_hash));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->record, written);
    EXPECT_EQ(loaded->text, "word");
    EXPECT_EQ(loaded->segments, segments);

    // Blank text and no segments remove both files and both keys.
    ASSERT_OK_AND_ASSIGN(auto cleared, write_portable_attachment(vault.path(), written, " \n\t", {}));
    // The record passed in still had both paths set from the first write, so these checks show
    // that the content decides and not the paths in the record.
    EXPECT_FALSE(cleared.textPath);
    EXPECT_FALSE(cleared.segmentsPath);
    EXPECT_EQ(cleared.textSource, "none");
    EXPECT_FALSE(fs::exists(store_file(vault, ".txt")));
    EXPECT_FALSE(fs::exists(store_file(vault, ".segments.json")));
    std::string json = testing::read_file(store_file(vault, ".json"));
    EXPECT_EQ(json.find("textPath"), std::string::npos);
    EXPECT_NE(json.find("\"linkedNotePaths\": []"), std::string::npos);
    EXPECT_NE(json.back(), '\n');
}

TEST(PortableStore, BlankCreatedAtAndSourceKindGetDefaults) {
    TempDir vault;
    auto r = record("text/plain");
    r.createdAt = " ";
    r.sourceKind = "";
    ASSERT_OK_AND_ASSIGN(auto written, write_portable_attachment(vault.path(), r, "x", {}));
    EXPECT_EQ(written.sourceKind, "document");
    EXPECT_EQ(written.textSource, "manual");
    // Only the offset of the filled-in time is compared, as the time itself is not known in
    // advance.
    EXPECT_TRUE(written.createdAt.ends_with("+00:00")) << written.createdAt;
}

// Absence and damage are kept apart: a missing record, or a hash that has no hash form, is a
// success with an empty optional, while a record that does not parse or whose text file is gone is
// an error.
TEST(PortableStore, LoadAnswersNothingWithoutRecordAndErrorsForMissingText) {
    TempDir vault;
    ASSERT_OK_AND_ASSIGN(auto none, load_portable_attachment_record(vault.path(), k_hash));
    EXPECT_FALSE(none);
    ASSERT_OK_AND_ASSIGN(auto not_hash, load_portable_attachment_record(vault.path(), "../x"));
    EXPECT_FALSE(not_hash);

    ASSERT_OK(write_portable_attachment(vault.path(), record(), "text", {}));
    fs::remove(store_file(vault, ".txt"));
    auto broken = load_portable_attachment_record(vault.path(), k_hash);
    ASSERT_FALSE(broken.ok());
    // message() gives the outermost context alone; to_string() adds the cause after a colon.
    EXPECT_EQ(broken.error().message(), "reading attachment text _halvo/attachments/" + k_hash + ".txt");

    testing::write_file(store_file(vault, ".json"), R"({"id": "x"})");
    auto unparsable = load_portable_attachment_record(vault.path(), k_hash);
    ASSERT_FALSE(unparsable.ok());
    EXPECT_EQ(unparsable.error().to_string(),
              "parsing " + store_file(vault, ".json").string() + ": missing field `fileHash`");
}

TEST(PortableStore, RecordsNamingOutsideFilesAreUnreadable) {
    TempDir vault;
    testing::write_file(vault / "outside.txt", "secret marker words");
    ASSERT_OK_AND_ASSIGN(auto written, write_portable_attachment(vault.path(), record(), "text", {}));
    std::string json = write_portable_record_json(written);
    // Seen from the store folder, ../../outside.txt is the file written above, so the refusal is
    // not due to a missing target.
    json.replace(json.find(*written.textPath), written.textPath->size(), "../../outside.txt");
    testing::write_file(store_file(vault, ".json"), json);
    auto loaded = load_portable_attachment_record(vault.path(), k_hash);
    ASSERT_FALSE(loaded.ok());
    // The context is parsing, not reading text: the path is refused while the record itself is
    // being read.
    EXPECT_EQ(loaded.error().message(), "parsing " + store_file(vault, ".json").string());
}

TEST(PortableStore, RefusesLinksAndSpecialFiles) {
    TempDir vault;
    testing::write_file(vault / "outside.txt", "secret marker words");
    ASSERT_OK(write_portable_attachment(vault.path(), record(), "text", {}));

    // The real file has to go first, since create_symlink fails when the name is taken.
    fs::remove(store_file(vault, ".txt"));
    fs::create_symlink(vault / "outside.txt", store_file(vault, ".txt"));
    auto linked = load_portable_attachment_record(vault.path(), k_hash);
    ASSERT_FALSE(linked.ok());
    // The ending is the system's text for ELOOP, which opening a link with O_NOFOLLOW gives even
    // when there is just one link.
    EXPECT_EQ(linked.error().to_string(), "reading attachment text _halvo/attachments/" + k_hash +
                                              ".txt: Too many levels of symbolic links");

    // A FIFO in place of the record answers at once instead of blocking on an open for reading.
    fs::remove(store_file(vault, ".json"));
    ASSERT_EQ(::mkfifo(store_file(vault, ".json").c_str(), 0600), 0);
    // The text file is still a link at this point, yet the error names the record, because the
    // record is read before the text it points to.
    auto fifo = load_portable_attachment_record(vault.path(), k_hash);
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().to_string(), "reading " + store_file(vault, ".json").string() + ": not a regular file");

    // A linked store folder is neither read nor written through.
    TempDir elsewhere;
    TempDir other;
    // _halvo is a real folder here and only attachments below it is a link, so looking at the
    // first part of the path alone would not notice it.
    fs::create_directories(other / "_halvo");
    fs::create_symlink(elsewhere.path(), other / "_halvo" / "attachments");
    auto write = write_portable_attachment(other.path(), record(), "text", {});
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), "creating " + attachments_store_dir(other.path()).string());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(PortableStore, HashOutsideTheCanonicalFormWritesNothing) {
    TempDir vault;
    // Joined to the store folder as they stand, these would name files outside it.
    for (const char* hash : {"../x", "../../x", "/tmp/x"}) {
        auto r = record();
        r.fileHash = hash;
        auto written = write_portable_attachment(vault.path(), r, "text", {{1, "l", "c", "x"}});
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().to_string(), "invalid attachment record: invalid fileHash");
    }
    auto r = record();
    r.relativePath = "../escape.pdf";
    EXPECT_FALSE(write_portable_attachment(vault.path(), r, "text", {}).ok());
    // Not even _halvo exists: the record is checked before folders are made.
    EXPECT_TRUE(fs::is_empty(vault.path()));
}

TEST(PortableStore, ConcurrentChangesOfOneRecordLoseNone) {
    TempDir vault;
    // The record must exist first, because the callbacks below use current without testing it.
    ASSERT_OK(write_portable_attachment(vault.path(), record(), std::nullopt, {}));
    constexpr int k_threads = 32;
    std::vector<std::thread> threads;
    // One slot per thread, sized in advance, so the threads need no lock and no element moves. The
    // initial error makes a slot that was never filled fail the check after the joins.
    std::vector<Result<std::optional<PortableAttachmentRecord>>> results(k_threads, Error("not run"));
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&, i] {
            // Loading, calling back and storing have to act as one step: if two callbacks started
            // from the same record, the later write would drop the entry of the earlier one.
            results[i] = update_portable_attachment(vault.path(), k_hash, [i](auto current) {
                PortableAttachmentContent content{current->record, current->text, current->segments};
                // Half the writers add a link, the others a derivative: different fields of one record.
                if (i % 2) content.record.linkedNotePaths.push_back("n" + std::to_string(i) + ".md");
                else content.record.imageDerivatives.push_back(derivative("p" + std::to_string(i)));
                return Result<std::optional<PortableAttachmentContent>>(std::move(content));
            });
        });
    }
    for (auto& t : threads) t.join();
    for (auto& r : results) ASSERT_OK(r);
    ASSERT_OK_AND_ASSIGN(auto loaded, load_portable_attachment_record(vault.path(), k_hash));
    // 32 threads give 16 links and 16 derivatives. The names all differ, so merging duplicates
    // cannot lower the count, and fewer than 16 means a lost change.
    EXPECT_EQ(loaded->record.linkedNotePaths.size(), k_threads / 2u);
    EXPECT_EQ(loaded->record.imageDerivatives.size(), k_threads / 2u);
}

TEST(PortableStore, UpdateKeepsTheHash) {
    TempDir vault;
    // The callback runs even though nothing is stored yet, and gets an empty optional.
    auto changed = update_portable_attachment(vault.path(), k_hash, [](auto current) {
        EXPECT_FALSE(current);
        auto r = record();
        // 64 letters c are a well-formed hash, so the refusal comes from the difference to the
        // requested hash and not from the format check.
        r.fileHash = std::string(64, 'c');
        return Result<std::optional<PortableAttachmentContent>>(PortableAttachmentContent{r, {}, {}});
    });
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().to_string(), "changing attachment " + k_hash + ": the record's fileHash differs");
    // An empty answer from the callback means no change: the call succeeds, returns no record and
    // creates no store folder.
    ASSERT_OK_AND_ASSIGN(auto untouched, update_portable_attachment(vault.path(), k_hash, [](auto) {
        return Result<std::optional<PortableAttachmentContent>>(std::nullopt);
    }));
    EXPECT_FALSE(untouched);
    EXPECT_FALSE(fs::exists(attachments_store_dir(vault.path())));
}

}  // namespace
}  // namespace halvo
