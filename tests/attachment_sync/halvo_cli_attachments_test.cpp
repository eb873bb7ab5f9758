// The built halvo-cli against a temp vault of real files (pages screenshotted and printed by
// chromium, an EPUB): files dropped into assets are adopted by the synchronisation, extractions
// are stored through the commands, and a resync or a lost index file gives the same answers.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attachments/attachment_rows.h"
#include "core/sha256.h"
#include "ebook/epub_fixtures.h"
#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// status stays -1 when the command could not be started or did not exit normally, so a comparison
// with 0 or 1 then fails.
struct CliRun {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Wraps text in single quotes for the shell, inside which everything but a single quote is
// literal. A quote in the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. The JSON arguments need this for their double quotes and for paths with
// spaces.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// fread returns 0 at the end of the stream, which ends the loop. Reading to the end before pclose
// also keeps a command with much output from blocking on a full pipe.
std::string read_all(std::FILE* file) {
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
    return out;
}

// Gives each test its own directory with a vault and a data folder, whose settings name the vault
// and the index file. Tests act through cli(), which starts a new process for each command, so
// between commands state is carried by files and not by memory. Results are checked from three
// sides: the command's output, the files in the vault, and the index, which the helpers open
// directly. Files that must stay out of reach lie in the same directory but outside the vault.
class HalvoCliAttachments : public ::testing::Test {
protected:
    void SetUp() override {
        // dbPath is relative and counts from the data folder, which is why the helpers below open
        // data/index.db.
        write_file(m_dir / "data/.halvo.json",
                   nlohmann::json({{"notesDir", vault().string()}, {"dbPath", "index.db"}}).dump());
        fs::create_directories(vault() / "assets");
    }

    // The first vault's folder, whatever notesDir says at the moment; a test that changes the
    // settings still gets this path.
    fs::path vault() const { return m_dir / "vault"; }

    // Runs one command and waits for its end. popen offers a single stream, so standard output
    // comes through the pipe while standard error goes to a file that the next run overwrites. The
    // arguments travel as one quoted JSON word, which is {} when none are given. Trailing newlines
    // are cut, so that tests can compare whole outputs such as null.
    CliRun cli(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        // The environment names the build folder; without the variable the binary is sought under
        // the working directory.
        const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
        const std::string binary = std::string(binary_dir ? binary_dir : ".") + "/bin/halvo-cli";
        const fs::path err = m_dir / "stderr.txt";
        const std::string line = quoted(binary) + " --data-dir " + quoted((m_dir / "data").string()) + " " + command +
                                 " " + quoted(args.dump()) + " 2>" + quoted(err.string());
        CliRun run;
        std::FILE* pipe = ::popen(line.c_str(), "r");
        if (!pipe) return run;
        run.out = read_all(pipe);
        const int status = ::pclose(pipe);
        // pclose returns a wait status and not the exit code: on Linux an exit with 1 arrives as
        // 256, from which WEXITSTATUS takes the 1. An end by signal has no exit code and becomes
        // -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only after pclose, when the command has finished writing the file.
        run.err = read_file(err);
        while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
        while (!run.err.empty() && run.err.back() == '\n') run.err.pop_back();
        return run;
    }

    // A page rendered by chromium: a PNG screenshot or a printed PDF.
    void chromium(const std::string& html, const std::string& option, const fs::path& out) {
        // The same page file serves each call, which works because system() returns only when the
        // command has ended.
        const fs::path page = m_dir / "page.html";
        write_file(page, html);
        const std::string command = "chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer "
                                    "--window-size=600,400 " + option + "=" + quoted(out.string()) + " " +
                                    quoted("file://" + page.string()) + " >/dev/null 2>&1";
        // A fatal assertion returns from this helper only: the failure is recorded, but the
        // calling test carries on.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ASSERT_TRUE(fs::exists(out));
    }

    // The id depends on the bytes alone: att_ and the first 24 of the 64 hex digits of their
    // SHA-256. Chromium's output can differ between installations, so the tests compute ids from
    // the finished files instead of spelling them out.
    std::string id_of(const fs::path& file) { return "att_" + sha256_hex(read_file(file)).substr(0, 24); }

    // Keeps each status as printed, so comparing two of these maps also catches a change in key
    // order or number format.
    std::map<std::string, std::string> statuses(const std::vector<std::string>& ids) {
        std::map<std::string, std::string> out;
        for (const auto& id : ids) {
            CliRun run = cli("get_attachment_extraction_status", {{"attachmentId", id}});
            EXPECT_EQ(run.status, 0) << run.err;
            out[id] = run.out;
        }
        return out;
    }

    // Asks the index through the library's own search function, for at most 20 hits. The database
    // is opened anew for each call, since one test deletes the file between searches. The ids are
    // sorted because tests compare which attachments are found, not their ranking.
    std::vector<std::string> search(const std::string& query) {
        auto opened = open_database(m_dir / "data/index.db", 0);
        EXPECT_OK(opened);
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded above and the list stays empty.
        if (!opened.ok()) return {};
        auto hits = search_attachments_fts(*opened->handle(), query, 20);
        EXPECT_OK(hits);
        std::vector<std::string> ids;
        if (hits.ok())
            for (const auto& hit : *hits) ids.push_back(hit.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The two inserts add no rows: in a SQLite full-text table, writing to the column named after
    // the table runs a command, and integrity-check makes the statement fail when the index is
    // inconsistent. With rank 1, FTS5 also compares the index with an external content table.
    void expect_index_healthy() {
        auto opened = open_database(m_dir / "data/index.db", 0);
        ASSERT_OK(opened);
        EXPECT_EQ(testing::query_column(*opened, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_OK(opened->execute("INSERT INTO attachments_fts(attachments_fts) VALUES('integrity-check')"));
        EXPECT_OK(opened->execute(
            "INSERT INTO attachment_segments_fts(attachment_segments_fts, rank) VALUES('integrity-check', 1)"));
    }

    TempDir m_dir;
};

// The parts build on one another: the first sync adopts the dropped files, the commands add to
// what it stored, and the snapshot of statuses and hits taken then is what the resync and the
// rebuilt index must reproduce.
TEST_F(HalvoCliAttachments, ExtractionsThroughTheCommandsSurviveSyncAndALostIndex) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    const fs::path assets = vault() / "assets";
    chromium("<html><body><h1>Build settings</h1><p>Screenshot of the cache panel</p></body></html>", "--screenshot",
             assets / "screenshot.png");
    chromium("<html><body><pre>CAFE BLUE\n2x espresso 5.00\nTOTAL 12.50\n5 March 2024</pre></body></html>",
             "--screenshot", assets / "receipt.png");
    chromium("<html><body><pre style='white-space: pre-wrap'>Container networking guide: bridge networks let "
             "containers on one host reach each other by name.</pre></body></html>",
             "--print-to-pdf", assets / "networking.pdf");
    testing::write_zip(assets / "volumes.epub",
                       {{"mimetype", "application/epub+zip"},
                        {"META-INF/container.xml", testing::container_xml("content.opf")},
                        {"content.opf", testing::package_xml("<dc:title>Volumes</dc:title><dc:creator>Ops</dc:creator>",
                                                             {{"c1", "c1.xhtml"}}, {"c1"})},
                        {"c1.xhtml", testing::xhtml("", "<h1>Volumes</h1><p>Named volumes persist data beyond the life of a container; bind mounts "
                                                          "map a folder of the host into it.</p>")}});
    // The link has an ordinary name in assets, but its target lies outside the vault; the search
    // for history further down must find nothing.
    write_file(m_dir / "outside/history.txt", "shell history secret");
    fs::create_symlink(m_dir / "outside/history.txt", assets / "notes.txt");
    // The name has the form of a record's, so the synchronisation tries to read it, and the
    // content is not JSON. It must be reported on standard error while the run still ends with
    // status 0.
    write_file(vault() / ("_halvo/attachments/" + std::string(64, 'c') + ".json"), "{ broken");

    CliRun first = cli("sync_portable_attachments");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "null");
    EXPECT_NE(first.err.find("[attachment_sync] skipping corrupt attachment manifest"), std::string::npos) << first.err;

    const std::string screenshot = id_of(assets / "screenshot.png"), receipt = id_of(assets / "receipt.png"),
                      pdf = id_of(assets / "networking.pdf"), epub = id_of(assets / "volumes.epub");
    // bridge and persist occur only inside the documents, so these hits show that the sync by
    // itself took the text out of the PDF and the book.
    EXPECT_EQ(search("bridge"), std::vector<std::string>{pdf});
    EXPECT_EQ(search("persist"), std::vector<std::string>{epub});
    EXPECT_TRUE(search("history").empty());

    struct Step {
        const char* command;
        nlohmann::json args;
        std::function<void(const nlohmann::json&)> check;
    };
    // The steps cover a vision result from a provider, a receipt, typed text, and a request
    // without extraction data. Each goes to a different attachment, so no step overwrites the
    // result of another.
    const Step steps[] = {
        {"update_attachment_extraction",
         {{"input",
           {{"attachmentId", screenshot},
            {"extraction",
             {{"sourceKind", "screenshot"}, {"summary", "Cache panel"}, {"visibleText", "Build settings\ncache panel"},
              {"providerKind", "openrouter"}, {"modelName", "vision-1"}, {"providerRouting", {{"order", {"b", "a"}}}}}}}}},
         [](const nlohmann::json& s) {
             EXPECT_EQ(s["targetKind"], "screenshot");
             EXPECT_EQ(s["extractionSource"], "openrouter_vision");
             EXPECT_EQ(s["extractionStrategy"], "vision_json");
             EXPECT_EQ(s["segmentCount"], 2);
         }},
        {"update_attachment_extraction",
         {{"input",
           {{"attachmentId", receipt},
            {"extraction",
             {{"sourceKind", "receipt"}, {"eventDateRaw", "5 March 2024"}, {"facts", {"Total 12.50", " "}},
              {"extractionDurationMs", 1200}}}}}},
         [](const nlohmann::json& s) {
             EXPECT_EQ(s["targetKind"], "receipt");
             // The raw date 5 March 2024 is turned into ISO form, and the daily note path follows
             // from it: year folder, month folder, then the full date.
             EXPECT_EQ(s["eventDate"], "2024-03-05");
             EXPECT_EQ(s["eventDateConfidence"], "medium");
             EXPECT_EQ(s["relatedDailyNotePath"], "daily/2024/03/2024-03-05.md");
             // Two facts were sent; the one that is only a space is dropped.
             EXPECT_EQ(s["facts"], nlohmann::json({"Total 12.50"}));
             EXPECT_EQ(s["segmentCount"], 2);
         }},
        {"update_attachment_text", {{"attachmentId", pdf}, {"text", "typed overlay words"}},
         [](const nlohmann::json& s) { EXPECT_TRUE(s.is_null()); }},
        {"update_attachment_extraction", {{"input", {{"attachmentId", epub}}}},
         [](const nlohmann::json& s) {
             // Input that names just the attachment marks it as processing and leaves it without
             // segments.
             EXPECT_EQ(s["extractionStatus"], "processing");
             EXPECT_EQ(s["segmentCount"], 0);
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args.dump());
        CliRun run = cli(step.command, step.args);
        ASSERT_EQ(run.status, 0) << run.err;
        // parse throws on output that is not JSON, so a stray line on standard output fails the
        // test too.
        step.check(nlohmann::json::parse(run.out));
    }

    // The reason for a refusal arrives on standard error with no prefix, so the whole text can be
    // compared.
    CliRun missing = cli("update_attachment_extraction", {{"input", {{"text", "x"}}}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "invalid args `input` for command `update_attachment_extraction`: missing field `attachmentId`");
    CliRun unknown = cli("update_attachment_text", {{"attachmentId", "att_nothing"}, {"text", "x"}});
    EXPECT_EQ(unknown.err, "attachment not found: att_nothing");
    CliRun negative = cli("update_attachment_extraction",
                          {{"input", {{"attachmentId", pdf}, {"extraction", {{"extractionDurationMs", -1}}}}}});
    EXPECT_EQ(negative.status, 1);

    const std::vector<std::string> ids = {screenshot, receipt, pdf, epub};
    // The reference for both stages below, taken after the steps and the refused calls.
    const auto before = statuses(ids);
    EXPECT_EQ(nlohmann::json::parse(before.at(pdf))["extractionSource"], "manual");
    // The hits for the word total are kept under the key espresso, and the loop below reads them
    // back under that key.
    const auto hits_before = std::map<std::string, std::vector<std::string>>{
        {"cache", search("cache")}, {"espresso", search("total")}, {"typed", search("typed")}};
    EXPECT_EQ(hits_before.at("cache"), std::vector<std::string>{screenshot});
    EXPECT_EQ(hits_before.at("typed"), std::vector<std::string>{pdf});

    // The order matters: the first stage syncs over the intact index, and the second deletes it,
    // so that the same statuses and hits have to be rebuilt from the files that remain.
    for (const char* stage : {"resync", "lost index"}) {
        SCOPED_TRACE(stage);
        if (std::string(stage) == "lost index") fs::remove(m_dir / "data/index.db");
        CliRun again = cli("sync_portable_attachments");
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(statuses(ids), before);
        EXPECT_EQ(search("cache"), hits_before.at("cache"));
        EXPECT_EQ(search("total"), hits_before.at("espresso"));
        EXPECT_EQ(search("typed"), hits_before.at("typed"));
        // An index can give the right hits and still disagree with itself, so its structure is
        // checked in both stages.
        expect_index_healthy();
    }
    // For this command an unknown id is no error; it prints null, whereas update_attachment_text
    // reports the attachment as not found.
    CliRun none = cli("get_attachment_extraction_status", {{"attachmentId", "att_nothing"}});
    EXPECT_EQ(none.out, "null");
}

// The synchronisation and the extraction job reach the real source notes and image derivatives:
// a synced text file gets its note, a synced image its derivative, and a completed extraction
// that asks for a note makes one; a resync makes no second note.
TEST_F(HalvoCliAttachments, SourceNotesAndImageDerivativesThroughSyncAndExtraction) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    const fs::path assets = vault() / "assets";
    chromium("<html><body><pre>CORNER BAKERY\nbread 3.20\nTOTAL 3.20</pre></body></html>", "--screenshot",
             assets / "bakery.png");
    write_file(assets / "meeting-notes.txt", "Agenda: container registry mirrors and build cache retention.");
    const std::string image = id_of(assets / "bakery.png"), text = id_of(assets / "meeting-notes.txt");

    ASSERT_EQ(cli("sync_portable_attachments").status, 0);
    // This connection stays open while later commands change the database from their own
    // processes. The helpers below run a new query at each call, so they see what those commands
    // committed.
    auto opened = open_database(m_dir / "data/index.db", 0);
    ASSERT_OK(opened);
    // An empty answer stands both for a missing row and for a row without a page, since coalesce
    // turns NULL into an empty string.
    auto page_of = [&](const std::string& id) {
        auto pages = testing::query_column(*opened, "SELECT coalesce(page_id, '') FROM attachments WHERE id='" + id + "'");
        return pages.empty() ? std::string() : pages.front();
    };
    // The path found is relative to the vault, so callers join it to vault() before reading the
    // file.
    auto note_file_of = [&](const std::string& page_id) {
        auto paths = testing::query_column(*opened, "SELECT file_path FROM files WHERE page_id='" + page_id + "'");
        return paths.empty() ? std::string() : paths.front();
    };
    // Goes through the whole vault and looks at the text of Markdown files, so a second note is
    // counted whatever its name or folder.
    auto source_notes = [&] {
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(vault()))
            if (entry.path().extension() == ".md" && read_file(entry.path()).find("type: source") != std::string::npos) ++count;
        return count;
    };

    const std::string text_page = page_of(text);
    // Fatal, because an empty page id would make the next lookup meaningless.
    ASSERT_FALSE(text_page.empty()) << "the text file got no source note";
    const std::string text_note = note_file_of(text_page);
    ASSERT_FALSE(text_note.empty());
    EXPECT_NE(read_file(vault() / text_note).find("container registry mirrors"), std::string::npos);
    EXPECT_EQ(page_of(image), "") << "a plain image needs no note";

    // Records are named by the full hash of 64 digits, not by the shorter id.
    const std::string image_hash = sha256_hex(read_file(assets / "bakery.png"));
    const auto record = nlohmann::json::parse(read_file(vault() / ("_halvo/attachments/" + image_hash + ".json")));
    // Fatal, because the lines below take entry 0.
    ASSERT_EQ(record["imageDerivatives"].size(), 1u) << record.dump(2);
    const auto& derivative = record["imageDerivatives"][0];
    EXPECT_EQ(derivative["profileId"], "universal-v1");
    EXPECT_EQ(derivative["status"], "ready") << derivative.dump();
    const fs::path derivative_file = vault() / derivative["derivativeRelativePath"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(derivative_file));
    // optimizedHash belongs to the derivative's own bytes, not to the source image, so recomputing
    // it ties the record to the file on disk.
    EXPECT_EQ(sha256_hex(read_file(derivative_file)), derivative["optimizedHash"]);

    // createSourceNote stands beside extraction, not inside it. The image had no page after the
    // sync, so the one found below comes from this command.
    CliRun extracted = cli("update_attachment_extraction",
                           {{"input",
                             {{"attachmentId", image},
                              {"createSourceNote", true},
                              {"extraction", {{"sourceKind", "receipt"}, {"summary", "Corner bakery"}, {"facts", {"Total 3.20"}}}}}}});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    const auto status = nlohmann::json::parse(extracted.out);
    ASSERT_TRUE(status["sourceNotePageId"].is_string()) << status.dump(2);
    const std::string receipt_page = status["sourceNotePageId"];
    EXPECT_EQ(page_of(image), receipt_page);
    const std::string receipt_note = note_file_of(receipt_page);
    ASSERT_FALSE(receipt_note.empty());
    EXPECT_NE(read_file(vault() / receipt_note).find("receipt"), std::string::npos);
    // One note belongs to the text file and one to the receipt.
    EXPECT_EQ(source_notes(), 2u);

    CliRun again = cli("sync_portable_attachments");
    ASSERT_EQ(again.status, 0) << again.err;
    // The ids are compared as well as the number of notes: replacing a note by a new one could
    // leave the count at 2 and still break the link to its page.
    EXPECT_EQ(page_of(text), text_page);
    EXPECT_EQ(page_of(image), receipt_page);
    EXPECT_EQ(source_notes(), 2u);
    // Compared as printed: a status query after the resync must give the very text that the update
    // command answered with.
    EXPECT_EQ(cli("get_attachment_extraction_status", {{"attachmentId", image}}).out, extracted.out);
}

// The index in the data folder serves every vault the configuration names in turn. A file
// imported into one vault, then a move to another in the settings: the synchronisation that
// start-up runs for the new vault writes no record and no source note of the first one there, and
// search shows the first one's attachment again only back in its vault.
TEST_F(HalvoCliAttachments, AMoveToAnotherVaultLeavesTheFirstVaultsAttachmentsBehind) {
    write_file(m_dir / "in/Meeting Notes.txt", "Agenda: container registry mirrors.");
    // The file enters by the import command here instead of being dropped into assets, so no sync
    // has run before the first move.
    CliRun imported = cli("import_attachment", {{"filePath", (m_dir / "in/Meeting Notes.txt").string()}});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const std::string id = nlohmann::json::parse(imported.out)["id"];
    const fs::path other = m_dir / "other vault";
    write_file(other / "plans.md", "# Plans\n");
    // Lists relative paths, not contents. Sorting is needed because directory iteration has no
    // fixed order, and owner.lock is left out so that its presence does not count as a change.
    const auto files_of = [](const fs::path& folder) {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().filename() != "owner.lock")
                files.push_back(fs::relative(entry.path(), folder).string());
        std::sort(files.begin(), files.end());
        return files;
    };
    // Taken after the import, so the first list includes what the import wrote.
    const auto first_files = files_of(vault()), other_files = files_of(other);
    // Reads the settings, changes notesDir alone and writes the whole object back, so the other
    // settings are kept. The assertions leave only the lambda, not the test.
    const auto move_to = [&](const fs::path& folder) {
        auto config = nlohmann::json::parse(cli("get_config").out);
        config["notesDir"] = folder.string();
        CliRun moved = cli("set_config", {{"config", config}});
        ASSERT_EQ(moved.status, 0) << moved.err;
        CliRun synced = cli("sync_portable_attachments");
        ASSERT_EQ(synced.status, 0) << synced.err;
    };

    move_to(other);
    // The folder must still hold plans.md and nothing else.
    EXPECT_EQ(files_of(other), other_files);
    EXPECT_TRUE(search("registry").empty());
    move_to(vault());
    EXPECT_EQ(files_of(vault()), first_files);
    // No second import is needed: the id returned by the first one answers the search again.
    EXPECT_EQ(search("registry"), std::vector<std::string>{id});
    expect_index_healthy();
}

// A record in a shared vault that names a file outside the store for its text or its passages is
// refused by the synchronisation: reported, and its words reach neither search index, while the
// rest of the vault syncs.
TEST_F(HalvoCliAttachments, RecordsNamingOutsideFilesNeverReachSearch) {
    // Both files exist and hold a word that is used nowhere in the vault's own files, so a hit for
    // zanzibar can only mean that one of them was read.
    write_file(m_dir / "outside.txt", "zanzibar marker text");
    write_file(m_dir / "outside.segments.json",
               R"([{"ordinal":1,"label":"Part 1","locator":"chunk-1","content":"zanzibar marker passage"}])");
    write_file(vault() / "assets/ordinary.txt", "ordinary words about volumes");
    struct Case {
        const char* key;
        std::string path;
    };
    // From the vault, ../outside.txt is the file written above, and the absolute paths name the
    // same two files, so all four lead to something that exists.
    const Case cases[] = {
        {"textPath", "../outside.txt"},
        {"textPath", (m_dir / "outside.txt").string()},
        {"segmentsPath", "../outside.segments.json"},
        {"segmentsPath", (m_dir / "outside.segments.json").string()},
    };
    std::vector<std::string> records;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A hash of its own for each case: i = 0 gives 64 letters a and i = 3 gives 64 letters d.
        // The letters stay hex digits only up to f, so a seventh case would no longer have a
        // well-formed hash.
        const std::string hash(64, static_cast<char>('a' + i));
        nlohmann::ordered_json record = {{"schemaVersion", 4},
                                         {"id", "att_" + hash.substr(0, 24)},
                                         {"fileHash", hash},
                                         {"relativePath", "assets/outside" + std::to_string(i) + ".txt"},
                                         {"originalName", "outside.txt"},
                                         {"mimeType", "text/plain"},
                                         {"fileSize", 20},
                                         {"createdAt", "2026-01-01T00:00:00+00:00"},
                                         {"textSource", "manual"}};
        // The other fields fit together, with id and file name both taken from the hash, so the
        // path set here is what the record is refused for.
        record[cases[i].key] = cases[i].path;
        // The whole path is kept because the warning names the manifest by it.
        records.push_back((vault() / ("_halvo/attachments/" + hash + ".json")).string());
        write_file(records.back(), record.dump());
    }

    CliRun synced = cli("sync_portable_attachments");
    ASSERT_EQ(synced.status, 0) << synced.err;
    for (const auto& record : records)
        EXPECT_NE(synced.err.find("[attachment_sync] skipping corrupt attachment manifest " + record), std::string::npos)
            << synced.err;
    EXPECT_TRUE(search("zanzibar").empty());
    // Shows that the run did index something; without it, the empty result above could also come
    // from a sync that stored nothing.
    EXPECT_EQ(search("ordinary"), std::vector<std::string>{id_of(vault() / "assets/ordinary.txt")});
    auto opened = open_database(m_dir / "data/index.db", 0);
    ASSERT_OK(opened);
    // search() returns attachments, so the full-text table of the passages is queried directly.
    EXPECT_EQ(testing::query_column(*opened, "SELECT count(*) FROM attachment_segments_fts WHERE attachment_segments_fts "
                                             "MATCH 'zanzibar'"),
              std::vector<std::string>{"0"});
    // The records name assets/outside0.txt to assets/outside3.txt; none may leave a row behind,
    // even one that search would not show.
    EXPECT_EQ(testing::query_column(*opened, "SELECT count(*) FROM attachments WHERE file_path LIKE 'assets/outside%'"),
              std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace halvo
