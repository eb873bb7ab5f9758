// The attachment commands through the built halvo-cli, as a page calls them: real files in a temp
// vault, real documents, and the printing opener standing in for the desktop.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_runner.h"
#include "support/test_corpus.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Gives each test its own vault and data folder. Every command is a separate run of the program,
// so what one call leaves for the next, such as an imported attachment, has to pass through the
// files in these two folders.
class AttachmentCliTest : public ::testing::Test {
protected:
    AttachmentCliTest() : m_vault(m_temp / "vault"), m_data(m_temp / "data") {
        fs::create_directories(m_vault);
        // The settings must be on disk before the first run, since the program learns the vault
        // and the database path from them.
        write_file(m_data / ".halvo.json", json{{"notesDir", m_vault.string()}, {"dbPath", "index.db"}}.dump());
    }
    CliRun run(const std::string& command, const json& payload) {
        return run_halvo_cli(m_temp.path(), m_data, command, payload.dump());
    }
    // A failed run is recorded with the program's error text and gives a null value instead of
    // parsing output that may not be JSON.
    json ok(const std::string& command, const json& payload) {
        CliRun r = run(command, payload);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? json::parse(r.out) : json();
    }
    // Declared first because the two paths below are initialized from it, and members are built in
    // order of declaration.
    TempDir m_temp;
    fs::path m_vault;
    fs::path m_data;
};

TEST_F(AttachmentCliTest, ImportOpenAndLinkAsAPageWould) {
    write_file(m_temp / "in" / "Meeting Notes.txt", "Agenda: budget, hiring, roadmap.\n");
    json imported = ok("import_attachment", {{"filePath", "\"" + (m_temp / "in" / "Meeting Notes.txt").string() + "\""}});
    EXPECT_EQ(imported["isDuplicate"], false);
    EXPECT_EQ(imported["sourceNoteTitle"], "Meeting Notes");
    json again = ok("import_attachment", {{"filePath", "file://" + (m_temp / "in" / "Meeting Notes.txt").string()}});
    EXPECT_EQ(again["isDuplicate"], true);
    EXPECT_EQ(again["id"], imported["id"]);
    json hits = ok("search_attachments", {{"query", "roadmap"}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["id"], imported["id"]);

    // The stored copy is handed to the opener; the refusals hand over nothing.
    const std::string relative = imported["relativePath"];
    CliRun opened = run("open_trusted_asset", {{"assetPath", relative}});
    EXPECT_EQ(opened.status, 0) << opened.err;
    // The opener prints the path it was given to the error stream. The vault is made canonical
    // here because the temporary folder may itself lie behind a symbolic link.
    EXPECT_NE(opened.err.find("open " + (fs::canonical(m_vault) / relative).string() + "\n"), std::string::npos)
        << opened.err;
    // Here the mode is harmless and the content decides; the next file has harmless text and is
    // refused for its execute bit.
    write_file(m_vault / "assets" / "launch.txt", "[Desktop Entry]\nExec=sh\n");
    write_file(m_vault / "assets" / "script.txt", "echo hi\n");
    ::chmod((m_vault / "assets" / "script.txt").c_str(), 0755);
    // Copying a file carries its permissions along, so the mode is then set to 0644. Otherwise the
    // execute bit could cause the refusal in place of the content.
    fs::copy_file("/bin/true", m_vault / "assets" / "report.pdf");
    ::chmod((m_vault / "assets" / "report.pdf").c_str(), 0644);
    struct Case {
        const char* path;
        const char* error;
    };
    // ../data/.halvo.json really exists beside the vault, so its refusal comes from the path rule
    // and not from a missing file.
    const Case cases[] = {
        {"assets/launch.txt", "asset content is a program"},
        {"assets/script.txt", "asset file is executable"},
        {"assets/report.pdf", "asset content is a program"},
        {"../data/.halvo.json", "asset path must be under assets/"},
        {"file:///etc/passwd", "asset path must not include a URL scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CliRun refused = run("open_trusted_asset", {{"assetPath", c.path}});
        EXPECT_EQ(refused.status, 1);
        // The whole error stream is compared, so a stray "open" line from the opener would fail
        // the case.
        EXPECT_EQ(refused.err, std::string(c.error) + "\n");
    }

    // Notes written after a snapshot are linked to the attachment; a note outside is not.
    json before = ok("snapshot_markdown_files", json::object());
    write_file(m_vault / "Summary.md", "# Summary\n");
    write_file(m_temp / "outside.md", "# Outside\n");
    json changed = ok("link_attachments_to_changed_notes", {{"attachmentIds", {imported["id"]}}, {"beforeSnapshot", before}});
    EXPECT_EQ(changed, json::array({"Summary.md"}));
    // Summary.md is already linked by the call before and is still reported. "../outside.md" names
    // a real file one level above the vault, so it is left out for its place, not for being
    // absent.
    json linked = ok("link_attachments_to_notes",
                     {{"attachmentIds", {imported["id"]}}, {"notePaths", {"../outside.md", "Summary.md"}}});
    EXPECT_EQ(linked, json::array({"Summary.md"}));
}

TEST_F(AttachmentCliTest, DockerDocPagesImportAndAreFound) {
    MarkdownCorpus corpus = docker_doc_corpus();
    if (!corpus.skip_reason.empty()) GTEST_SKIP() << corpus.skip_reason;
    ASSERT_GE(corpus.files.size(), 10u);
    std::vector<json> imported;
    for (size_t i = 0; i < 10; ++i) {
        // Spreads ten picks over the corpus: with 25 files the indexes are 0, 2, 5, 7, 10, 12, 15,
        // 17, 20 and 22. At least ten files are needed for the picks to differ.
        const fs::path& file = corpus.files[i * corpus.files.size() / 10];
        SCOPED_TRACE(file.string());
        imported.push_back(ok("import_attachment", {{"filePath", file.string()}}));
        EXPECT_EQ(imported.back()["mimeType"], "text/markdown");
        EXPECT_TRUE(imported.back()["sourcePageId"].is_string());
    }
    // A word of each page's name finds that page among the attachments.
    for (const auto& one : imported) {
        const std::string text = one["extractedText"].is_string() ? one["extractedText"].get<std::string>() : "";
        std::string word;
        // Finds the first run of nine or more letters. The index goes one past the end so that a
        // word closing the text is tested too: in "a docker container" the runs are 1, 6 and 9
        // long, and the last ends at i = 18, the size.
        for (size_t i = 0, start = 0; i <= text.size(); ++i) {
            if (i == text.size() || !std::isalpha(static_cast<unsigned char>(text[i]))) {
                if (i - start >= 9) {
                    word = text.substr(start, i - start);
                    break;
                }
                start = i + 1;
            }
        }
        if (word.empty()) continue;
        // Ten pages are imported, so a limit of 50 cannot cut off the one looked for.
        json hits = ok("search_attachments", {{"query", word}, {"limit", 50}});
        bool found = std::any_of(hits.begin(), hits.end(), [&](const json& h) { return h["id"] == one["id"]; });
        EXPECT_TRUE(found) << word << " in " << one["originalName"];
    }
}

TEST_F(AttachmentCliTest, ChromiumPrintedPageGetsASourceNoteWithAPreview) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    std::string words;
    // Makes 5090 bytes of text, more than the preview holds, so that the body has to end in an
    // ellipsis, the bytes E2 80 A6 checked below.
    for (int i = 0; i < 400; ++i) words += "paragraph" + std::to_string(i) + " ";
    write_file(m_temp / "page.html", "<html><body><p>" + words + "</p></body></html>");
    const fs::path pdf = m_temp / "in" / "printed_page-2024.pdf";
    fs::create_directories(pdf.parent_path());
    // Chromium's own header and footer are turned off because their text would otherwise land in
    // the extracted words, and the preview has to start with paragraph0.
    const std::string command = "chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer --print-to-pdf='" +
                                pdf.string() + "' 'file://" + (m_temp / "page.html").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    json imported = ok("import_attachment", {{"filePath", pdf.string()}});
    EXPECT_EQ(imported["sourceKind"], "document");
    EXPECT_EQ(imported["sourceNoteTitle"], "printed page 2024");
    json page = ok("get_note_source", {{"pageId", imported["sourcePageId"]}});
    std::string body = page["body"];
    // Without the block ids the index writes into notes.
    for (size_t at; (at = body.find(" <!-- id:")) != std::string::npos;) body.erase(at, body.find("-->", at) + 3 - at);
    const size_t preview = body.find("Preview:\n");
    ASSERT_NE(preview, std::string::npos) << body;
    EXPECT_TRUE(body.substr(preview).starts_with("Preview:\nparagraph0 paragraph1"));
    EXPECT_TRUE(body.ends_with("\xE2\x80\xA6")) << body.substr(body.size() - 40);
}

}  // namespace
}  // namespace halvo::testing
