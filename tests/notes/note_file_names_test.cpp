// Titles to file names, numbered successors and page folders.
#include "notes/note_file_names.h"

#include <string>

#include <gtest/gtest.h>

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Checks the naming rules on plain strings, without touching a file system: a title becomes a
// clean stem, an attempt number becomes a suffix, and a note type becomes a folder relative to the
// vault. The length tests hang together: a stem is cut to 252 bytes so that ".md" still fits in
// k_max_file_name_bytes, which the numbered names fill exactly.
bool is_utf8_boundary_cut(const std::string& text) {
    // A cut inside a sequence leaves a lead byte without all its continuation bytes.
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // The high bits of a lead byte give the sequence length: "€" starts with 0xE2, and 0xE2 >>
        // 4 is 0xE, so 3. Zero means the byte cannot start a sequence, such as a stray
        // continuation byte.
        const size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        i += len;
    }
    return true;
}

TEST(SanitizeFileName, Table) {
    struct Case {
        // A std::string rather than a char pointer, so that titles with a NUL inside keep all
        // their bytes.
        std::string title;
        std::string want;
    };
    // Spaces at the ends are trimmed and inner ones become one hyphen each, while forbidden and
    // control characters are dropped without a replacement. Only leading dots go:
    // "../../etc/passwd" loses its slashes, then the dots now in front. In ". x" the inner space
    // is already past trimming, so it stays as a hyphen.
    const Case cases[] = {
        {"  My Note: Plan?  ", "my-note-plan"},
        {"///", "untitled"},
        {"a  b", "a--b"},
        {"", "untitled"},
        {" \t\n ", "untitled"},
        {"Ärger ÜBER Öl", "ärger-über-öl"},
        {"ΣΊΣΥΦΟΣ", "σίσυφος"},  // final sigma
        {"a\\b:c*d?e\"f<g>h|i", "abcdefghi"},
        // Unsafe names: nothing survives that could leave the folder or break a file system.
        {"..", "untitled"},
        {"../../etc/passwd", "etcpasswd"},
        // Never a hidden file.
        {"....", "untitled"},
        {".halvo/index", "halvoindex"},
        {" .bashrc", "bashrc"},
        {". x", "-x"},
        {"a.b.", "a.b."},
        {"a/b", "ab"},
        {std::string("a\0b", 3), "ab"},
        {"tab\there\nnew\rline\x01\x1f", "tabherenewline"},
        {std::string("\0\0", 2), "untitled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(sanitize_file_name(c.title), c.want);
    }
}

TEST(SanitizeFileName, LongTitlesFitTheNameLimitAtCharacterBoundaries) {
    const std::string ascii(300, 'a');
    EXPECT_EQ(sanitize_file_name(ascii), std::string(252, 'a'));

    // 150 two-byte letters: 300 bytes; the cut at 252 bytes falls on a boundary.
    std::string umlauts;
    for (int i = 0; i < 150; ++i) umlauts += "ä";
    EXPECT_EQ(sanitize_file_name(umlauts).size(), 252u);

    // Three-byte characters after one ASCII byte: 252 is not a boundary, so one more byte goes.
    std::string mixed = "x";
    for (int i = 0; i < 100; ++i) mixed += "€";
    const std::string cut = sanitize_file_name(mixed);
    // 1 + 83 * 3 = 250; the next character would end at byte 253, past the 252 allowed.
    EXPECT_EQ(cut.size(), 250u);
    EXPECT_TRUE(is_utf8_boundary_cut(cut));
    EXPECT_LE(cut.size() + 3, k_max_file_name_bytes);
}

TEST(UniqueFileName, Table) {
    struct Case {
        std::string name;
        // Counts from zero: 0 returns the name unchanged, and n gives the suffix n + 1, so the
        // first duplicate is "-2".
        unsigned attempt;
        std::string want;
    };
    // The number goes before the last extension only. A leading dot starts no extension, so ".md"
    // is all stem and gets a second ".md"; an empty stem becomes "note".
    const Case cases[] = {
        {"report.md", 0, "report.md"},
        {"report.md", 1, "report-2.md"},
        {"report.md", 999, "report-1000.md"},
        {"report", 0, "report"},
        {"report", 1, "report-2.md"},
        {".md", 1, ".md-2.md"},
        {"archive.tar.gz", 1, "archive.tar-2.gz"},
        {"", 1, "note-2.md"},
        {"trailing.", 1, "trailing-2.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " #" + std::to_string(c.attempt));
        EXPECT_EQ(unique_file_name(c.name, c.attempt), c.want);
    }
}

TEST(UniqueFileName, NumberedNamesStayWithinTheLimit) {
    const std::string longest = std::string(252, 'a') + ".md";
    EXPECT_EQ(unique_file_name(longest, 0), longest);
    const std::string numbered = unique_file_name(longest, 999);
    EXPECT_EQ(numbered.size(), k_max_file_name_bytes);
    // "-1000.md" takes 8 bytes, so the stem shrinks from 252 to 247 to end at 255.
    EXPECT_EQ(numbered, std::string(247, 'a') + "-1000.md");
}

TEST(NotePageFolder, Table) {
    struct Case {
        std::optional<std::string> type;
        // No value means the type alone gives no folder, as for daily notes; an empty path is a
        // real answer, the vault root.
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {std::nullopt, fs::path("notes")},
        {"", fs::path("notes")},
        {"   ", fs::path("notes")},
        {"Tasks", fs::path()},
        {" tasks ", fs::path()},
        {"journal", std::nullopt},
        {"Daily-Note", std::nullopt},
        {"JOURNAL-NOTE ", std::nullopt},
        {"Meeting", fs::path("notes/meeting")},
        {"Project Plan", fs::path("notes/project-plan")},
        {"/\\:*?", fs::path("notes/untitled")},
        {"a/../../b", fs::path("notes/a....b")},
        {"..", fs::path("notes/untitled")},
        {".halvo", fs::path("notes/halvo")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.value_or("<none>"));
        const auto got = note_page_folder(c.type ? std::optional<std::string_view>(*c.type) : std::nullopt);
        EXPECT_EQ(got, c.want);
    }
}

TEST(IsDailyNoteKind, TrimmedExactMatch) {
    EXPECT_TRUE(is_daily_note_kind("daily-note"));
    EXPECT_TRUE(is_daily_note_kind(" journal-note\t"));
    // Case counts here, whereas note_page_folder also recognises "Daily-Note".
    EXPECT_FALSE(is_daily_note_kind("Daily"));
    EXPECT_FALSE(is_daily_note_kind("dailies"));
}

}  // namespace
}  // namespace halvo
