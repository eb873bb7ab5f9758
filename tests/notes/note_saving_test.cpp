// Saving a note's source and archiving notes, on a real vault and index database.
#include "notes/note_saving.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/sha256.h"
#include "index/search_fts.h"
#include "notes/note_creation.h"
#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"
#include "parser/frontmatter.h"
#include "support/as_ordinary_user.h"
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

// The user types in a note and its file goes (deleted, or moved elsewhere), before or after the
// index hears of it: an autosave is refused, and overwriting with the draft writes it back where
// the note was and indexes it under its page, in either layout; a moved copy is left as it is.
TEST_F(NoteSavingTest, OverwriteWritesTheDraftBackWhenTheFileWent) {
    enum class Gone { File, Folder, MovedAway };
    struct Case {
        const char* name;
        Gone gone;
        bool synced;  // the index heard of it before the save
        bool managed;
    };
    const Case cases[] = {
        {"deleted", Gone::File, false, false},
        {"deleted, index told", Gone::File, true, false},
        {"folder deleted, index told", Gone::Folder, true, false},
        {"moved away", Gone::MovedAway, false, false},
        {"moved away, index told", Gone::MovedAway, true, false},
        {"managed layout, moved away", Gone::MovedAway, false, true},
        {"managed layout, moved away, index told", Gone::MovedAway, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(note("notes"));
        fs::remove_all(note("elsewhere"));
        choose_layout(c.managed ? VaultLayoutOwnership::HalvoManaged : VaultLayoutOwnership::PreserveExisting);
        write("notes/a.md", fmt::format("---\ntitle: A\n---\n\nfirst {}\n- item\n", &c - cases));
        sync();
        const std::string page_id = page_id_of("notes/a.md");
        ASSERT_NE(page_id, "");
        // As the editor opens it.
        ASSERT_OK_AND_ASSIGN(NotePage loaded, load_note_page(*m_state, page_id));
        if (c.gone == Gone::MovedAway) {
            fs::create_directories(note("elsewhere"));
            fs::rename(note("notes/a.md"), note("elsewhere/a.md"));
        } else {
            fs::remove_all(c.gone == Gone::Folder ? note("notes") : note("notes/a.md"));
        }
        const std::string moved = c.gone == Gone::MovedAway ? text("elsewhere/a.md") : "";
        if (c.synced) sync();
        const std::string draft = loaded.body + "draft words\n";
        SaveNoteSourceInput input{page_id, "A", std::nullopt, std::nullopt, draft, loaded.contentHash, false};
        EXPECT_FALSE(save_note_source(*m_state, input).ok());
        EXPECT_FALSE(fs::exists(note("notes/a.md")));

        input.overwrite = true;
        ASSERT_OK_AND_ASSIGN(NotePage saved, save_note_source(*m_state, input));
        EXPECT_EQ(saved.pageId, page_id);
        EXPECT_EQ(saved.filePath, "notes/a.md");
        EXPECT_EQ(page_id_of("notes/a.md"), page_id);
        const std::string written = text("notes/a.md");
        if (!c.managed) EXPECT_EQ(written, "---\ntitle: A\n---\n\n" + draft);
        EXPECT_EQ(parse_frontmatter(written).body, saved.body);
        ASSERT_OK_AND_ASSIGN(auto hits, search_blocks_fts(db(), "draft", 10));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].pageId, page_id);
        if (c.gone == Gone::MovedAway) {
            EXPECT_EQ(text("elsewhere/a.md"), moved);
            // Each file is a note of its own, with ids of its own, run after run.
            sync();
            sync();
            EXPECT_EQ(text("elsewhere/a.md"), moved);
            EXPECT_EQ(page_id_of("notes/a.md"), page_id);
            const std::string moved_id = page_id_of("elsewhere/a.md");
            EXPECT_NE(moved_id, "");
            EXPECT_NE(moved_id, page_id);
            EXPECT_EQ(scalar("SELECT CAST(count(*) AS TEXT) FROM blocks WHERE content LIKE '%item'"), "2");
        }
    }
}

// Overwriting a note whose file went writes only to the path the note had in this vault, and
// never over another note.
TEST_F(NoteSavingTest, OverwriteOfAGoneNoteWritesNowhereElse) {
    enum class Then { Restart, OtherVault, OtherNoteIndexed, OtherNoteIndexedThenDeleted };
    struct Case {
        const char* name;
        Then then;
        std::string error;  // {id}: the page id; {vault}: the vault folder
    };
    const Case cases[] = {
        {"never opened since the start", Then::Restart, "file not found for page: {id}"},
        {"another vault in force", Then::OtherVault, "note file is not in the current vault: {vault}/a.md"},
        {"another note took its path", Then::OtherNoteIndexed, "file not found for page: {id}"},
        {"another note took its path, and went too", Then::OtherNoteIndexedThenDeleted, "a.md holds another note now"},
    };
    // Page ids of new notes that do not derive from their paths, so another note at the path has another id.
    choose_layout(VaultLayoutOwnership::HalvoManaged);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)m_state->config.with([](HalvoConfig& config) { config.notesDir = "vault"; });
        fs::remove(note("a.md"));
        write("a.md", "---\ntitle: A\n---\n\nfirst\n");
        sync();
        const std::string page_id = page_id_of("a.md");
        ASSERT_OK(load_note_page(*m_state, page_id));
        fs::remove(note("a.md"));
        sync();
        AppState* state = m_state.get();
        std::unique_ptr<AppState> restarted;
        if (c.then == Then::Restart) {
            ASSERT_OK_AND_ASSIGN(restarted, state_of_its_own());
            state = restarted.get();
        } else if (c.then == Then::OtherVault) {
            fs::create_directories(m_temp / "other");
            (void)m_state->config.with([](HalvoConfig& config) { config.notesDir = "other"; });
        } else {
            write("a.md", "---\ntitle: B\n---\n\nanother\n");
            sync();
            if (c.then == Then::OtherNoteIndexedThenDeleted) fs::remove(note("a.md"));
        }
        const std::string before = fs::exists(note("a.md")) ? text("a.md") : "";
        auto refused = save_note_source(*state, {page_id, "A", std::nullopt, std::nullopt, "draft\n", "", true});
        ASSERT_FALSE(refused.ok());
        std::string want = c.error;
        if (auto at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, page_id);
        if (auto at = want.find("{vault}"); at != std::string::npos) want.replace(at, 7, vault().string());
        EXPECT_EQ(refused.error().message(), want);
        EXPECT_EQ(fs::exists(note("a.md")) ? text("a.md") : "", before);
        EXPECT_FALSE(fs::exists(m_temp / "other" / "a.md"));
    }
}

TEST_F(NoteSavingTest, FrontMatterBodyAndPath) {
    write("notes/My File.md", "---\n# mine\ntitle: Plan\ntype: idea\nsource_url: http://x\ntags: [old]\n---\n\nold\n");
    sync();
    ASSERT_OK_AND_ASSIGN(NotePage kept,
                         save("notes/My File.md", {"", "Plan", std::string("  "), std::vector<std::string>{" a ", "", "b"},
                                                   "one\r\ntwo\r\n", "", false}));
    EXPECT_EQ(kept.filePath, "notes/My File.md");
    // A flow list stays one.
    EXPECT_EQ(text("notes/My File.md"), "---\n# mine\ntitle: Plan\nsource_url: http://x\ntags: [a, b]\n---\n\none\ntwo\n");
    ASSERT_OK_AND_ASSIGN(NotePage moved, save("notes/My File.md", {"", "Plan B", std::nullopt, std::nullopt, "x", "", false}));
    EXPECT_EQ(moved.filePath, "notes/plan-b.md");
    EXPECT_EQ(moved.pageId, kept.pageId);
    EXPECT_EQ(text("notes/plan-b.md"), "---\n# mine\ntitle: Plan B\nsource_url: http://x\n---\n\nx");

    // No tags left: the entry goes, the comment of the entry before it stays.
    write("flow.md", "---\n{\n  title: A1,  # the title\n  tags: [a]\n}\n---\n\nbody\n");
    sync();
    ASSERT_OK(save("flow.md", {"", "A1", std::nullopt, std::vector<std::string>{}, "body\n", "", false}));
    EXPECT_EQ(text("flow.md"), "---\n{\n  title: A1  # the title\n}\n---\n\nbody\n");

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

// Beside the vault, as a user keeps notes of another folder in it through links: one note that is
// a relative link to a file outside, one in a folder that is a link to a folder outside. A save,
// edited or not, with its title changed or not, writes the file the link leads to where it is:
// the note keeps its path and the link stays a link (a move took the relative link to notes/,
// where it dangled, or took the file out of the linked folder).
TEST_F(ManagedNoteSavingTest, ALinkedNoteKeepsItsPathAndItsLink) {
    const fs::path outside = m_temp / "outside";
    write_file(outside / "real.md", "---\ntitle: Real\n---\n\nreal body\n");
    write_file(outside / "dir" / "inner.md", "---\ntitle: Inner\n---\n\ninner body\n");
    fs::create_directories(note("notes/sub"));
    fs::create_symlink("../../../outside/real.md", note("notes/sub/link.md"));
    fs::create_directory_symlink(outside / "dir", note("notes/linkdir"));
    sync();
    struct Case {
        const char* note;
        fs::path real;
        const char* title;
    };
    const Case cases[] = {{"notes/sub/link.md", outside / "real.md", "Real"},
                          {"notes/linkdir/inner.md", outside / "dir" / "inner.md", "Inner"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        const std::string page_id = page_id_of(c.note);
        ASSERT_NE(page_id, "");
        ASSERT_OK_AND_ASSIGN(NotePage loaded, load_note_page(*m_state, page_id));
        const auto save_as = [&](const std::string& title, const std::string& body) {
            return save_note_source(*m_state, {page_id, title, std::nullopt, std::nullopt, body,
                                               sha256_hex(read_file(c.real)), false});
        };
        ASSERT_OK_AND_ASSIGN(NotePage unchanged, save_as(c.title, loaded.body));
        EXPECT_EQ(unchanged.filePath, c.note);
        ASSERT_OK_AND_ASSIGN(NotePage edited, save_as(c.title, "edited\n"));
        EXPECT_EQ(edited.filePath, c.note);
        EXPECT_EQ(parse_frontmatter(read_file(c.real)).body, "edited\n");
        ASSERT_OK_AND_ASSIGN(NotePage renamed, save_as("Renamed", "renamed\n"));
        EXPECT_EQ(renamed.filePath, c.note);
        EXPECT_EQ(parse_frontmatter(read_file(c.real)).title, "Renamed");
        // The note writer's update (an AI answer appended, say) keeps it too.
        NoteWrite update;
        update.title = "Updated";
        update.page_id = page_id;
        update.body = "appended";
        update.append = true;
        ASSERT_OK_AND_ASSIGN(NotePage updated, write_note_file(*m_state, update));
        EXPECT_EQ(updated.filePath, c.note);
        EXPECT_EQ(updated.pageId, page_id);
        EXPECT_EQ(parse_frontmatter(read_file(c.real)).body, "renamed\n\nappended");
    }
    EXPECT_TRUE(fs::is_symlink(note("notes/sub/link.md")));
    EXPECT_EQ(fs::read_symlink(note("notes/sub/link.md")), "../../../outside/real.md");
    EXPECT_TRUE(fs::is_symlink(note("notes/linkdir")));
    for (const char* moved : {"notes/link.md", "notes/inner.md", "notes/renamed.md", "notes/updated.md"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(note(moved)))) << moved;
    // Nothing else was left in the folders outside (no temporary file either).
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "dir"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
    // The next synchronisation finds both notes where they were.
    const std::string link_page = page_id_of("notes/sub/link.md");
    sync();
    EXPECT_EQ(page_id_of("notes/sub/link.md"), link_page);
    EXPECT_NE(page_id_of("notes/linkdir/inner.md"), "");
}

// Archiving moves a note into the vault's ".trash": a note that is a link goes as the link, and a
// note in a folder reached through a link is refused, since its file would leave that folder
// (here outside the vault).
TEST_F(ManagedNoteSavingTest, ArchiveNeverMovesAFileOutOfALinkedFolder) {
    const fs::path outside = m_temp / "outside";
    write_file(outside / "real.md", "real\n");
    write_file(outside / "dir" / "inner.md", "inner\n");
    fs::create_directories(note("notes/sub"));
    fs::create_symlink("../../../outside/real.md", note("notes/sub/link.md"));
    fs::create_directory_symlink(outside / "dir", note("notes/linkdir"));
    sync();
    auto refused = archive_note(*m_state, page_id_of("notes/linkdir/inner.md"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              note("notes/linkdir/inner.md").string() + " lies in a folder reached through a symbolic link and is not moved");
    EXPECT_EQ(read_file(outside / "dir" / "inner.md"), "inner\n");
    EXPECT_NE(page_id_of("notes/linkdir/inner.md"), "");

    ASSERT_OK(archive_note(*m_state, page_id_of("notes/sub/link.md")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(note("notes/sub/link.md"))));
    EXPECT_EQ(read_file(outside / "real.md"), "real\n");
    std::vector<fs::path> trashed;
    for (const auto& entry : fs::directory_iterator(note(".trash"))) trashed.push_back(entry.path());
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(trashed[0]));
}

// As an ordinary user, for whom a file's own permissions count: a save that would change a note
// we may not write (read-only, or another user's) is refused and leaves it as it was, moved or
// not, and so is the note writer's update; a save that changes nothing still succeeds.
TEST_F(NoteSavingTest, AReadOnlyNoteIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* name;
        mode_t mode;
        bool theirs;  // owned by root in the ordinary user's folder
        bool refused;
    };
    const Case cases[] = {
        {"mine.md", 0444, false, true},
        {"theirs.md", 0644, true, true},
        {"open.md", 0644, false, false},
    };
    std::vector<const Case*> used;
    for (const auto& c : cases)
        if (!c.theirs || can_give_files_away()) used.push_back(&c);
    for (const Case* c : used) write(c->name, "---\ntitle: Old\n---\n\nold\n");
    sync();
    std::vector<std::string> ids, hashes, bodies;
    for (const Case* c : used) {
        ids.push_back(page_id_of(c->name));
        hashes.push_back(sha256_hex(text(c->name)));
        ASSERT_OK_AND_ASSIGN(NotePage loaded, load_note_page(*m_state, ids.back()));
        bodies.push_back(loaded.body);
    }
    hand_to_ordinary_user(m_temp.path());
    for (const Case* c : used) {
        if (c->theirs) {
            ASSERT_EQ(::chown(note(c->name).c_str(), 0, 0), 0);
        }
        ASSERT_EQ(::chmod(note(c->name).c_str(), c->mode), 0);
    }
    if (!ordinary_user_can_write(vault())) GTEST_SKIP() << "the ordinary user cannot reach " << vault();

    auto answer = run_as_ordinary_user([&] {
        auto own = state_of_its_own();
        if (!own.ok()) return own.error().to_string();
        AppState& state = **own;
        std::string out;
        for (size_t i = 0; i < used.size(); ++i) {
            const auto said = [](const Result<NotePage>& saved) { return saved.ok() ? std::string("saved") : saved.error().message(); };
            // Unchanged first, then a new title (a move), then a new body.
            out += said(save_note_source(state, {ids[i], "Old", std::nullopt, std::nullopt, bodies[i], hashes[i], false})) + "|";
            out += said(save_note_source(state, {ids[i], "New", std::nullopt, std::nullopt, bodies[i], hashes[i], false})) + "|";
            if (used[i]->refused) {
                out += said(save_note_source(state, {ids[i], "Old", std::nullopt, std::nullopt, "new\n", hashes[i], false})) + "|";
                // The note writer's update with a new title (a move) alike.
                NoteWrite update;
                update.title = "Newer";
                update.page_id = ids[i];
                update.body = "newer";
                out += said(write_note_file(state, update));
            }
            out += "\n";
        }
        return out;
    });
    ASSERT_TRUE(answer.has_value());
    std::string want;
    for (const Case* c : used) {
        const std::string refusal = note(c->name).string() + " is read-only";
        want += c->refused ? "saved|" + refusal + "|" + refusal + "|" + refusal + "\n" : "saved|saved|\n";
    }
    EXPECT_EQ(*answer, want);
    for (const Case* c : used) {
        if (!c->refused) continue;
        SCOPED_TRACE(c->name);
        EXPECT_EQ(text(c->name), "---\ntitle: Old\n---\n\nold\n");
        struct stat st {};
        ASSERT_EQ(::stat(note(c->name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c->mode);
        EXPECT_EQ(st.st_uid, c->theirs ? 0 : ordinary_uid());
    }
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

// A save that renames keeps the page id its old path gave, so what points at the note (links, AI
// runs, attachments) still does; the note that then takes the old path must get an id of its own.
TEST_F(NoteSavingTest, ANameFreedByARenameTakesANewNote) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // before the first sync
        std::string renamed;     // the note the save renames (created by create_note when not a file)
        std::string new_title;   // its title after the save
        std::string freed;       // the path that holds the new note afterwards
        bool create_again;       // the new note comes from create_note with the old title
    };
    const Case cases[] = {
        {"created again under the old title", {}, "meeting.md", "Meeting Notes", "meeting.md", true},
        {"the twin a name that is no text shadowed",
         {{"twin \xfe.md", "first twin\n"}, {"twin \xff.md", "second twin\n"}},
         "twin \xfe.md", "Twin Renamed", "twin \xff.md", false},
    };
    write("links.md", "[[Meeting Notes]] and [[Twin Renamed]]\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [path, bytes] : c.files) write(path, bytes);
        if (c.files.empty()) {
            ASSERT_OK(create_note(*m_state, "Meeting", std::nullopt, std::nullopt));
        } else {
            // The twin not indexed is an error of this run.
            auto config = m_state->copy_config();
            ASSERT_OK(config);
            std::vector<PageToEmbed> to_embed;
            ASSERT_OK(sync_vault(resolve_vault_sync_context(vault(), config.value()), db(), to_embed));
        }
        const std::string kept_id = page_id_of(c.renamed);
        ASSERT_NE(kept_id, "");
        ASSERT_OK_AND_ASSIGN(NotePage renamed,
                             save(c.renamed, {"", c.new_title, std::nullopt, std::nullopt, "kept words\n", "", false}));
        EXPECT_EQ(renamed.pageId, kept_id);
        if (c.create_again) {
            ASSERT_OK_AND_ASSIGN(NotePage created, create_note(*m_state, "Meeting", std::nullopt, std::nullopt));
            EXPECT_EQ(created.filePath, c.freed);
        }
        sync();
        const std::string new_id = page_id_of(c.freed);
        ASSERT_NE(new_id, "");
        EXPECT_NE(new_id, kept_id);
        EXPECT_EQ(page_id_of(renamed.filePath), kept_id);

        // Later runs keep both ids, and each note is found by its own words.
        write(c.freed, "fresh words\n");
        sync();
        sync();
        EXPECT_EQ(page_id_of(c.freed), new_id);
        EXPECT_EQ(page_id_of(renamed.filePath), kept_id);
        EXPECT_EQ(scalar("SELECT target_block_id FROM links WHERE target_title='" + c.new_title + "'"), kept_id);
        for (const auto& [word, page] : {std::pair{"fresh", new_id}, std::pair{"kept", kept_id}}) {
            ASSERT_OK_AND_ASSIGN(auto hits, search_blocks_fts(db(), word, 10));
            ASSERT_EQ(hits.size(), 1u) << word;
            EXPECT_EQ(hits[0].pageId, page) << word;
        }
        // Later cases' words must not meet this case's notes.
        ASSERT_OK(archive_note(*m_state, new_id));
        ASSERT_OK(archive_note(*m_state, kept_id));
    }
}

}  // namespace
}  // namespace halvo::testing
