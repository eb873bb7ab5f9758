// Saving a note's source and archiving notes, on a real vault and index database.
#include "notes/note_saving.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "core/sha256.h"
#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"
#include "parser/frontmatter.h"
#include "sync/vault_sync.h"
#include "sync/vault_sync_context.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

class NoteSavingTest : public NotesFixture {
protected:
    NoteSavingTest() {
        // Preserved layout: no id comments, so files compare byte for byte.
        write(".obsidian/app.json", "{}");
        set_notes_clock([] { return std::chrono::system_clock::from_time_t(1767614400); });  // 2026-01-05 12:00 UTC
    }
    ~NoteSavingTest() override { set_notes_clock(nullptr); }

    Result<NotePage> save(const std::string& relative, SaveNoteSourceInput input) {
        input.pageId = page_id_of(relative);
        if (input.expectedHash.empty()) input.expectedHash = sha256_hex(text(relative));
        return save_note_source(*m_state, std::move(input));
    }
};

TEST_F(NoteSavingTest, ConflictsAndOverwrite) {
    write("a.md", "---\ntitle: A\n---\n\nold\n");
    sync();
    const std::string hash = sha256_hex(text("a.md"));
    std::string upper = hash;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& stale : {upper, sha256_hex("other")}) {
        auto refused = save("a.md", {"", "A", std::nullopt, std::nullopt, "new", stale, false});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "conflict:file changed on disk");
        EXPECT_EQ(text("a.md"), "---\ntitle: A\n---\n\nold\n");
    }
    ASSERT_OK(save("a.md", {"", "A", std::nullopt, std::nullopt, "forced", sha256_hex("other"), true}));
    EXPECT_EQ(text("a.md"), "---\ntitle: A\n---\n\nforced");
}

TEST_F(NoteSavingTest, FrontMatterBodyAndPath) {
    write("notes/My File.md", "---\n# mine\ntitle: Plan\ntype: idea\nsource_url: http://x\ntags: [old]\n---\n\nold\n");
    sync();
    ASSERT_OK_AND_ASSIGN(NotePage kept,
                         save("notes/My File.md", {"", "Plan", std::string("  "), std::vector<std::string>{" a ", "", "b"},
                                                   "one\r\ntwo\r\n", "", false}));
    EXPECT_EQ(kept.filePath, "notes/My File.md");
    EXPECT_EQ(text("notes/My File.md"), "---\n# mine\ntitle: Plan\nsource_url: http://x\ntags:\n  - a\n  - b\n---\n\none\ntwo\n");
    ASSERT_OK_AND_ASSIGN(NotePage moved, save("notes/My File.md", {"", "Plan B", std::nullopt, std::nullopt, "x", "", false}));
    EXPECT_EQ(moved.filePath, "notes/plan-b.md");
    EXPECT_EQ(moved.pageId, kept.pageId);
    EXPECT_EQ(text("notes/plan-b.md"), "---\n# mine\ntitle: Plan B\nsource_url: http://x\n---\n\nx");

    write("odd.md", "---\n[not, a, mapping]\n---\n\nbody\n");
    sync();
    // A block that cannot be read is kept byte for byte; it can take no type (see
    // existing_note_updates_test.cpp), only the body changes.
    ASSERT_OK(save("odd.md", {"", "Odd", std::nullopt, std::nullopt, "new", "", false}));
    EXPECT_EQ(text("odd.md"), "---\n[not, a, mapping]\n---\n\nnew");
}

// A note as the user's other editor wrote it is opened, as the editor is given it, and saved with
// the title and tags it showed and one line changed: it keeps its path, its mark and its line
// endings. Only a title the user changed moves it.
TEST_F(NoteSavingTest, ASaveKeepsTheFileAsTheUserWroteIt) {
    struct Case {
        const char* name;
        const char* path;
        const char* file;
        const char* title;  // as loaded
        std::vector<std::string> tags;
        const char* body;  // as loaded
        const char* sent_title;
        const char* sent_body;  // as the editor sends it: "\n" only
        const char* want_path;
        const char* want_file;
    };
    const Case cases[] = {
        {"title from the file name", "Projects/Garden/Compost.md", "Greens and browns.\nTurn weekly.\n", "Compost", {},
         "Greens and browns.\nTurn weekly.\n", "Compost", "Greens and browns.\nTurn monthly.\n",
         "Projects/Garden/Compost.md", "---\ntitle: Compost\n---\n\nGreens and browns.\nTurn monthly.\n"},
        {"title from the file name, front matter without one", "People/Alice Baker.md",
         "---\ntags: [friend]\n---\n\nMet at the market.\n", "Alice Baker", {"friend"}, "Met at the market.\n",
         "Alice Baker", "Met at the market.\n", "People/Alice Baker.md",
         "---\ntags: [friend]\ntitle: Alice Baker\n---\n\nMet at the market.\n"},
        {"a new title still moves the file", "Projects/Garden/Compost.md", "Greens.\n", "Compost", {}, "Greens.\n",
         "Leaf Mould", "Greens.\n", "Projects/Garden/leaf-mould.md", "---\ntitle: Leaf Mould\n---\n\nGreens.\n"},
        {"byte-order mark", "Birds/Crane.md", "\xEF\xBB\xBF---\ntitle: Crane Notes\ntags: [birds]\n---\n\nTall.\n",
         "Crane Notes", {"birds"}, "Tall.\n", "Crane Notes", "Tall and grey.\n", "Birds/Crane.md",
         "\xEF\xBB\xBF---\ntitle: Crane Notes\ntags: [birds]\n---\n\nTall and grey.\n"},
        {"byte-order mark, no front matter", "Birds/Heron.md", "\xEF\xBB\xBF# Heron\n", "Heron", {}, "# Heron\n",
         "Heron", "# Heron\nStill.\n", "Birds/Heron.md", "\xEF\xBB\xBF---\ntitle: Heron\n---\n\n# Heron\nStill.\n"},
        {"CRLF", "Birds/cranes.md", "---\r\ntags: [birds]\r\nseen: 2024-05-01\r\ntitle: Crane Notes\r\n---\r\n\r\nTall.\r\nGrey.\r\n",
         "Crane Notes", {"birds"}, "Tall.\r\nGrey.\r\n", "Crane Notes", "Tall.\nGrey and tall.\n", "Birds/cranes.md",
         "---\r\ntags: [birds]\r\nseen: 2024-05-01\r\ntitle: Crane Notes\r\n---\r\n\r\nTall.\r\nGrey and tall.\r\n"},
        {"CRLF without front matter", "Birds/Stork.md", "Long legs.\r\n", "Stork", {}, "Long legs.\r\n", "Stork",
         "Long legs.\nRed bill.\n", "Birds/Stork.md", "---\r\ntitle: Stork\r\n---\r\n\r\nLong legs.\r\nRed bill.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(vault() / "Projects");
        fs::remove_all(vault() / "People");
        fs::remove_all(vault() / "Birds");
        write(c.path, c.file);
        sync();
        ASSERT_OK_AND_ASSIGN(NotePage loaded, load_note_page(*m_state, page_id_of(c.path)));
        EXPECT_EQ(loaded.title, c.title);
        EXPECT_EQ(loaded.tags, c.tags);
        EXPECT_EQ(loaded.body, c.body);
        ASSERT_OK_AND_ASSIGN(NotePage saved, save(c.path, {"", c.sent_title, loaded.pageType, loaded.tags, c.sent_body,
                                                           loaded.contentHash, false}));
        EXPECT_EQ(saved.filePath, c.want_path);
        EXPECT_EQ(saved.pageId, loaded.pageId);
        EXPECT_EQ(text(c.want_path), c.want_file);
        EXPECT_EQ(saved.title, c.sent_title);
        EXPECT_EQ(saved.tags, c.tags);
    }
}

TEST_F(NoteSavingTest, DoneDatesOnlyInTheRootTaskNote) {
    const char* body = "- [x] Pay rent\n- [x] Old done:2026-01-01\n- [ ] Open\n- [X] Capital <!-- id:blk_1 -->\n";
    write("tasks.md", "---\ntitle: Tasks\n---\n\n");
    write("notes/tasks.md", "---\ntitle: Other\n---\n\n");
    sync();
    ASSERT_OK(save("tasks.md", {"", "Tasks", std::nullopt, std::nullopt, body, "", false}));
    EXPECT_EQ(text("tasks.md"), "---\ntitle: Tasks\n---\n\n- [x] Pay rent done:2026-01-05\n- [x] Old done:2026-01-01\n"
                                "- [ ] Open\n- [X] Capital done:2026-01-05 <!-- id:blk_1 -->\n");
    ASSERT_OK(save("notes/tasks.md", {"", "Other", std::nullopt, std::nullopt, body, "", false}));
    EXPECT_EQ(parse_frontmatter(text("notes/tasks.md")).body, body);
}

// The application's own layout: the re-index writes ids for new blocks into the file, and the
// editor sends them back with the next save.
class ManagedNoteSavingTest : public NotesFixture {
protected:
    ManagedNoteSavingTest() { choose_layout(VaultLayoutOwnership::HalvoManaged); }
    Result<NotePage> save(const std::string& body) {
        return save_note_source(*m_state, {page_id_of("notes/plan.md"), "Plan", std::nullopt, std::nullopt, body,
                                           sha256_hex(text("notes/plan.md")), false});
    }
    std::vector<std::string> ids_in(const std::string& body) {
        static const std::regex comment("<!-- id:(blk_[0-9a-f]+) -->");
        std::vector<std::string> ids;
        for (std::sregex_iterator it(body.begin(), body.end(), comment), end; it != end; ++it) ids.push_back((*it)[1]);
        return ids;
    }
    ino_t inode() {
        struct stat st {};
        return ::stat(note("notes/plan.md").c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(ManagedNoteSavingTest, TheSavedBodySentBackKeepsItsIdsAndRewritesNothing) {
    write("notes/plan.md", "---\ntitle: Plan\n---\n\nIntro.\n");
    sync();
    ASSERT_OK_AND_ASSIGN(NotePage opened, save(parse_frontmatter(text("notes/plan.md")).body));
    ASSERT_EQ(ids_in(opened.body).size(), 1u) << opened.body;
    ASSERT_OK_AND_ASSIGN(NotePage first, save(opened.body + "- one\n- two\n"));
    const std::vector<std::string> ids = ids_in(first.body);
    ASSERT_EQ(ids.size(), 3u) << first.body;
    EXPECT_EQ(ids[0], ids_in(opened.body)[0]);
    EXPECT_EQ(parse_frontmatter(text("notes/plan.md")).body, first.body);

    const ino_t before = inode();
    ASSERT_OK_AND_ASSIGN(NotePage again, save(first.body));
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.contentHash, first.contentHash);
    EXPECT_EQ(inode(), before) << "an unchanged note was written again";
    EXPECT_EQ(scalar("SELECT content FROM blocks WHERE id = '" + ids[2] + "'"), "- two");

    // The editor keeps blanks the user left at a line's end: written again, the ids stay.
    std::string spaced = first.body;
    spaced.insert(spaced.find(" <!-- id:" + ids[1]), "  ");
    spaced.insert(spaced.find(ids[1] + " -->") + ids[1].size() + 4, " ");
    ASSERT_OK_AND_ASSIGN(NotePage trimmed, save(spaced));
    EXPECT_EQ(trimmed.body, first.body);
    EXPECT_EQ(ids_in(trimmed.body), ids);
}

TEST_F(NoteSavingTest, ArchiveNamesWithinOneSecond) {
    write("projects/Plan.md", "one\n");
    write("Plan.md", "two\n");
    sync();
    const std::string first = page_id_of("projects/Plan.md");
    const std::string second = page_id_of("Plan.md");
    ASSERT_OK(archive_note(*m_state, first));
    ASSERT_OK(archive_note(*m_state, second));
    const std::string stamp = local_time_text("%Y%m%d-%H%M%S");
    EXPECT_EQ(text(".trash/Plan-" + stamp + ".md"), "one\n");
    EXPECT_EQ(text(".trash/Plan-" + stamp + "-2.md"), "two\n");
    EXPECT_EQ(page_id_of("Plan.md"), "");
    auto missing = archive_note(*m_state, first);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "file not found for page: " + first);
}

// A note whose name nearly fills a file name: with the stamp added the archive name was too long
// and the note could not be archived.
TEST_F(NoteSavingTest, ArchivingANoteWithALongName) {
    std::string stem(231, 'l');
    for (int i = 0; i < 7; ++i) stem += "\xE2\x82\xAC";  // €: the cut falls inside the second
    write(stem + ".md", "long\n");
    sync();
    ASSERT_OK(archive_note(*m_state, page_id_of(stem + ".md")));
    const std::string stamp = local_time_text("%Y%m%d-%H%M%S");
    const std::string archived = std::string(231, 'l') + "\xE2\x82\xAC" + "-" + stamp + ".md";
    EXPECT_EQ(text(".trash/" + archived), "long\n");
    EXPECT_FALSE(fs::exists(note(stem + ".md")));
}

// A note whose path is not valid UTF-8 is indexed under its path as text (U+FFFD for the bytes
// that are not text), and is listed; it opens, saves and archives as the very file it was indexed
// from, also when another name shares that text.
TEST_F(NoteSavingTest, NotesWhoseNamesAreNotTextOpenSaveAndArchive) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path in the vault, content
        std::string indexed;  // the file the index holds under the path's text
    };
    const Case cases[] = {
        {"a name", {{"bad \xff.md", "latin\n"}}, "bad \xff.md"},
        {"a folder", {{"dir \xfe/n.md", "in a folder\n"}}, "dir \xfe/n.md"},
        {"two names, one text: the first in byte order",
         {{"twin \xff.md", "second twin\n"}, {"twin \xfe.md", "first twin\n"}},
         "twin \xfe.md"},
        {"a name that is text keeps its text",
         {{"mark \xff.md", "bytes\n"}, {"mark \xEF\xBF\xBD.md", "text\n"}},
         "mark \xEF\xBF\xBD.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        for (const auto& [path, bytes] : c.files) {
            write(path, bytes);
            if (path == c.indexed) content = bytes;
        }
        // Twins leave an error for the one not indexed.
        auto config = m_state->copy_config();
        ASSERT_OK(config);
        std::vector<PageToEmbed> to_embed;
        ASSERT_OK(sync_vault(resolve_vault_sync_context(vault(), config.value()), db(), to_embed));
        const std::string page_id = page_id_of(c.indexed);
        ASSERT_NE(page_id, "");

        ASSERT_OK_AND_ASSIGN(NotePage page, load_note_page(*m_state, page_id));
        EXPECT_EQ(page.contentHash, sha256_hex(content));
        // An edit saved under the same title keeps the file and its name.
        ASSERT_OK_AND_ASSIGN(NotePage saved,
                             save(c.indexed, {"", page.title, std::nullopt, std::nullopt, page.body + "edited\n", "", false}));
        EXPECT_EQ(saved.filePath, page.filePath);
        content = text(c.indexed);
        EXPECT_NE(content.find("edited"), std::string::npos);
        ASSERT_OK(archive_note(*m_state, page_id));
        EXPECT_FALSE(fs::exists(note(c.indexed)));
        for (const auto& [path, bytes] : c.files)
            if (path != c.indexed) EXPECT_EQ(text(path), bytes);
        size_t archived = 0;
        for (const auto& entry : fs::directory_iterator(note(".trash")))
            archived += read_file(entry.path()) == content;
        EXPECT_EQ(archived, 1u);
        EXPECT_EQ(page_id_of(c.indexed), "");
    }
}

}  // namespace
}  // namespace halvo::testing
