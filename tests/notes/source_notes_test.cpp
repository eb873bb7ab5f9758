// Source notes: their body, front matter and titles.
#include "notes/source_notes.h"

#include <gtest/gtest.h>

#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// The body is built from optional lines in a fixed order: kind, URL, asset, capture time, then the
// content. Kind, URL, asset and content are trimmed, and a blank URL drops its line.
TEST(SourceNoteBodyTest, Lines) {
    struct Case {
        const char* name;
        const char* kind;
        std::optional<std::string> url;
        std::optional<std::string> asset;
        const char* want;
    };
    // The label is the asset's file name. Square brackets would end a Markdown label early, so
    // a[1].png is labelled a(1).png while the link target keeps its real name.
    const Case cases[] = {
        {"kind trimmed and lower-cased, blank URL left out", " Web ", std::string("  "), std::nullopt,
         "## Source\n- Kind: web\n- Captured: T\n\n## Content\n\nC"},
        {"image asset: link and embed, brackets of the label made round", "file", std::string(" https://x "),
         std::string(" assets/2024-05-17/a[1].png "),
         "## Source\n- Kind: file\n- URL: https://x\n- Asset: [a(1).png](assets/2024-05-17/a[1].png)\n\n"
         "![a(1).png](assets/2024-05-17/a[1].png)\n- Captured: T\n\n## Content\n\nC"},
        {"other asset: the link alone", "file", std::nullopt, std::string("assets/report.PDF"),
         "## Source\n- Kind: file\n- Asset: [report.PDF](assets/report.PDF)\n- Captured: T\n\n## Content\n\nC"},
        {"image extension in any case", "file", std::nullopt, std::string("photo.PNG"),
         "## Source\n- Kind: file\n- Asset: [photo.PNG](photo.PNG)\n\n![photo.PNG](photo.PNG)\n- Captured: T\n\n## Content\n\nC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_source_note_body(c.kind, c.url, c.asset, "T", "\n C \n"), c.want);
    }
}

// Exactly 140 characters pass unchanged; at 141 the first 140 are kept and three dots follow, so a
// cut title is 143 long.
TEST(SourceNoteTitleTest, TruncatesAfter140Characters) {
    const std::string s140(140, 'x');
    EXPECT_EQ(truncate_title(s140), s140);
    EXPECT_EQ(truncate_title(s140 + "y"), s140 + "...");
    EXPECT_EQ(truncate_title("  spaced  "), "spaced");
    // Characters, not bytes.
    std::string wide;
    // Each of these characters takes two bytes, so 141 of them are 282 bytes and the cut falls at
    // byte 280. Counting bytes would stop after 70 characters.
    for (int i = 0; i < 141; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(truncate_title(wide), wide.substr(0, 280) + "...");
}

class SourceNoteTest : public NotesFixture {
protected:
    // The clock is shared by the whole process; without this reset a fixed time would leak into
    // later tests.
    ~SourceNoteTest() override { set_notes_clock(nullptr); }
};

TEST_F(SourceNoteTest, WritesTheNoteThroughTheWriter) {
    // This many milliseconds since the epoch is 2024-05-17 08:30:00.123 UTC, the time expected in
    // both the front matter and the body.
    set_notes_clock([] { return SystemTime(std::chrono::milliseconds(1715934600123)); });
    // An .obsidian folder marks a vault whose layout is kept, so the note lands in the root
    // instead of notes/source/.
    write(".obsidian/app.json", "{}");
    CreateSourceNoteInput input;
    input.title = "Captured Page";
    input.sourceKind = " Web ";
    input.sourceUrl = " ";
    input.content = "\r\nline one\r\nline two\r\n";
    // Tags are trimmed and blank ones dropped, but their order is kept: b comes before a.
    input.tags = std::vector<std::string>{" b ", "", "a"};
    ASSERT_OK_AND_ASSIGN(NotePage page, write_source_note(*m_state, input));
    EXPECT_EQ(page.filePath, "captured-page.md");
    // The front matter keys come out in alphabetical order, and the content's CRLF line ends
    // become LF with the outer ones trimmed.
    EXPECT_EQ(text("captured-page.md"),
              "---\ncaptured_at: \"2024-05-17T08:30:00.123+00:00\"\nsource_kind: web\ntags:\n  - b\n  - a\n"
              "title: Captured Page\ntype: source\n---\n\n## Source\n- Kind: web\n"
              "- Captured: 2024-05-17T08:30:00.123+00:00\n\n## Content\n\nline one\nline two");
}

// Captured titles that would make hidden files, or reach into the vault's own ".halvo" folder,
// give visible names, in either layout.
TEST_F(SourceNoteTest, TitlesNeverMakeHiddenNames) {
    struct Case {
        VaultLayoutOwnership layout;
        std::vector<std::pair<const char*, const char*>> titles_and_paths;
    };
    // Order matters within a layout: ".." takes untitled.md, so "...." must become untitled-2.md.
    // The second layout writes to another folder, where the numbering starts afresh although the
    // vault is the same.
    const Case cases[] = {
        {VaultLayoutOwnership::PreserveExisting,
         {{"..", "untitled.md"}, {"....", "untitled-2.md"}, {".halvo/index", "halvoindex.md"}}},
        {VaultLayoutOwnership::HalvoManaged,
         {{"..", "notes/source/untitled.md"},
          {"....", "notes/source/untitled-2.md"},
          {".halvo/index", "notes/source/halvoindex.md"}}},
    };
    for (const auto& c : cases) {
        choose_layout(c.layout);
        for (const auto& [title, path] : c.titles_and_paths) {
            SCOPED_TRACE(title);
            CreateSourceNoteInput input;
            input.title = title;
            input.sourceKind = "web";
            input.content = "captured";
            ASSERT_OK_AND_ASSIGN(NotePage page, write_source_note(*m_state, input));
            EXPECT_EQ(page.filePath, path);
            // Only the file name is cleaned; the page keeps the title as it was captured.
            EXPECT_EQ(page.title, title);
        }
    }
    // Walks folders as well as files, so a stray .halvo folder would fail the test just as a
    // hidden note would.
    for (const auto& entry : fs::recursive_directory_iterator(vault()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

}  // namespace
}  // namespace halvo::testing
