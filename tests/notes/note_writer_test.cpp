// The note writer on a real vault and index database.
#include "notes/note_writer.h"

#include <sys/stat.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "core/write_atomic.h"
#include "core/note_files.h"
#include "index/sqlite_connection.h"
#include "notes/note_saving.h"
#include "notes/notes_fixture.h"
#include "parser/blocks.h"
#include "parser/frontmatter.h"
#include "sync/vault_sync.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Drives write_note_file through two helpers that each fill a NoteWrite and run it on the shared
// m_state. The NotePage that comes back carries the path, id and content hash, which tests feed
// into their next call.
class NoteWriterTest : public NotesFixture {
protected:
    // The hook is set through a free function, not held by the fixture, and the tests' hooks
    // capture their own locals by reference. Clearing it here covers a test that leaves early
    // through an ASSERT, so the next test never calls into a dead stack frame.
    ~NoteWriterTest() override { set_note_placement_hook(nullptr); }

    // Leaves page_id unset, which is what makes the writer create a note rather than look one up.
    Result<NotePage> create(std::string title, std::string body, std::optional<std::string> type = std::nullopt) {
        NoteWrite w;
        w.title = std::move(title);
        w.body = std::move(body);
        w.page_type = std::move(type);
        return write_note_file(*m_state, w);
    }
    // Without a hash the writer skips the conflict check and overwrites whatever is on disk. The
    // page type is never set here, so an update has to keep the one the note already has.
    Result<NotePage> update(const std::string& page_id, std::string title, std::string body, bool append = false,
                            std::optional<std::string> hash = std::nullopt) {
        NoteWrite w;
        w.title = std::move(title);
        w.body = std::move(body);
        w.page_id = page_id;
        w.append = append;
        w.expected_hash = std::move(hash);
        return write_note_file(*m_state, w);
    }
    // A note written by hand and indexed; answers its page id.
    std::string indexed(std::string_view relative, std::string_view bytes) {
        write(relative, bytes);
        sync();
        return page_id_of(relative);
    }
};

TEST_F(NoteWriterTest, NewNoteIsPlacedWrittenAndIndexed) {
    // The title is trimmed before use, and the file name is its lower-case, hyphenated form. The
    // type picks a folder in lower case, while the page still reports it as given: "Meeting" lands
    // in notes/meeting.
    ASSERT_OK_AND_ASSIGN(NotePage page, create("  Meeting Notes ", "\n Hello \n", "Meeting"));
    EXPECT_EQ(page.title, "Meeting Notes");
    EXPECT_EQ(page.filePath, "notes/meeting/meeting-notes.md");
    EXPECT_EQ(page.pageType, "Meeting");
    EXPECT_EQ(page.date, std::nullopt);
    // The hash covers the whole file as written, frontmatter and id comments included, not just
    // the body.
    EXPECT_EQ(page.contentHash, sha256_hex(text(page.filePath)));
    EXPECT_EQ(remove_all_id_comments(page.body), "Hello");
    EXPECT_EQ(page_id_of(page.filePath), page.pageId);
    // The 11 characters end just inside the quote that opens the value, so this pins pageId as the
    // first key without depending on the generated id.
    EXPECT_EQ(to_json(page).dump().substr(0, 11), R"({"pageId":")");

    auto blank = create(" \t ", "x");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().message(), "title is required");
}

// The file the writer places already holds the ids its rows get: indexing it writes nothing back
// (the placed file stays, same inode), and a later full sync finds nothing to change.
TEST_F(NoteWriterTest, ANewNoteIsPlacedOnceWithTheIdsOfItsRows) {
    ino_t placed = 0;
    // When the hook runs, the temporary file exists but does not have its final name yet. A rename
    // keeps the inode, so the number noted here must be the one found at the final path. If stat
    // fails, placed stays 0 and the check below catches it.
    set_note_placement_hook([&](const fs::path& target) {
        struct stat info {};
        if (::stat(atomic_temp_path(target).c_str(), &info) == 0) placed = info.st_ino;
    });
    ASSERT_OK_AND_ASSIGN(NotePage page,
                         create("Reading List", "# Books\n\n- Dune\n- Emma\n  - nested\n\n```\nplain code\n```\n\n> quoted\n\nLast one."));
    struct stat info {};
    ASSERT_EQ(::stat(note(page.filePath).c_str(), &info), 0);
    EXPECT_NE(placed, 0u);
    // Another atomic write, for instance to add ids afterwards, would put a different file here
    // with another inode.
    EXPECT_EQ(info.st_ino, placed);

    const std::string written = text(page.filePath);
    EXPECT_EQ(page.contentHash, sha256_hex(written));
    EXPECT_EQ(scalar("SELECT content_hash FROM files WHERE page_id = '" + page.pageId + "'"), sha256_hex(written));
    ASSERT_OK_AND_ASSIGN(Statement rows, prepare_statement(db(), "SELECT id, block_type FROM blocks WHERE page_id = ?1 AND is_page = 0"));
    ASSERT_OK(rows.bind(1, page.pageId));
    size_t commented = 0;
    while (true) {
        ASSERT_OK_AND_ASSIGN(bool row, rows.step());
        if (!row) break;
        ASSERT_OK_AND_ASSIGN(std::string id, rows.text(0));
        ASSERT_OK_AND_ASSIGN(std::string type, rows.text(1));
        // Code blocks have rows too, but the test does not demand an id comment in the text for
        // them.
        if (type == "code") continue;
        ++commented;
        EXPECT_NE(written.find("<!-- id:" + id + " -->"), std::string::npos) << id;
    }
    // Guards against a short or empty result set, with which the loop would pass having compared
    // next to nothing.
    EXPECT_GE(commented, 5u);

    sync();
    EXPECT_EQ(text(page.filePath), written);
    EXPECT_EQ(page_id_of(page.filePath), page.pageId);
}

TEST_F(NoteWriterTest, ConflictCheckAgainstTheFileOnDisk) {
    ASSERT_OK_AND_ASSIGN(NotePage page, create("Plan", "one"));
    // Copied now because the next update assigns over page. The copy then describes the text "one"
    // while the file already holds "two", which is what makes the third write stale.
    const std::string old_hash = page.contentHash;
    ASSERT_OK_AND_ASSIGN(page, update(page.pageId, "Plan", "two", false, page.contentHash));
    const std::string before = text(page.filePath);
    auto stale = update(page.pageId, "Plan", "three", false, old_hash);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message(), "conflict:file changed on disk");
    EXPECT_EQ(text(page.filePath), before);
    // Sends no hash, so the same kind of write that was just refused goes through.
    ASSERT_OK_AND_ASSIGN(page, update(page.pageId, "Plan", "four"));
    EXPECT_EQ(remove_all_id_comments(page.body), "four");

    auto missing = update("pg_0000000000000000", "Plan", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "file not found for page: pg_0000000000000000");
}

// The disk fills up between the move to the new name and the write of the text: the note was
// moved and kept its old text there, the index still named the old path, and the page was lost to
// the next synchronisation with the draft that could no longer be saved.
TEST_F(NoteWriterTest, ARenameWhoseTextCannotBeWrittenLeavesTheNoteWhereItWas) {
    using Writer = std::function<Result<NotePage>(const NotePage&)>;
    // Both ways of saving run through the same scenario, since each can rename a note while
    // replacing its text.
    const std::vector<std::pair<std::string, Writer>> writers = {
        {"write_note_file", [&](const NotePage& page) { return update(page.pageId, "Renamed", "new body", false, page.contentHash); }},
        {"save_note_source",
         [&](const NotePage& page) {
             return save_note_source(*m_state, {page.pageId, "Renamed", std::nullopt, std::nullopt, "new body", page.contentHash, false});
         }},
    };
    for (const auto& [name, write_with] : writers) {
        SCOPED_TRACE(name);
        // The writer's name goes into the title so that the second pass does not collide with
        // files of the first. The failing title "Renamed" can be shared because neither pass may
        // leave a file there.
        ASSERT_OK_AND_ASSIGN(NotePage page, create("Plan " + name, "old body"));
        const std::string before = text(page.filePath);
        std::optional<FileSizeLimit> full_disk;
        // The limit begins only when the hook runs, so the steps before it succeed and the failure
        // strikes in the middle of the operation.
        set_note_placement_hook([&](const fs::path&) { full_disk.emplace(4); });
        auto failed = write_with(page);
        // Limit and hook both go before the checks, because the update further down places a file
        // again and would run into the same failure.
        full_disk.reset();
        set_note_placement_hook(nullptr);
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error().to_string().find("File too large"), std::string::npos) << failed.error().to_string();
        EXPECT_EQ(text(page.filePath), before);
        EXPECT_FALSE(fs::exists(note("notes/renamed.md")));
        EXPECT_EQ(page_id_of(page.filePath), page.pageId);
        // Still the same page, saved under the new title once there is room.
        ASSERT_OK_AND_ASSIGN(NotePage saved, update(page.pageId, "Renamed " + name, "new body", false, page.contentHash));
        EXPECT_EQ(saved.pageId, page.pageId);
        EXPECT_EQ(remove_all_id_comments(saved.body), "new body");
        EXPECT_FALSE(fs::exists(note(page.filePath)));
    }
}

// A title that fills a file name: the temporary file beside the note was one byte longer than a
// name may be, so the note could be neither created nor renamed to such a title.
TEST_F(NoteWriterTest, TitlesThatFillAFileNameAreWritten) {
    // File systems commonly allow 255 bytes in a name. The 300 characters are cut to 252, and
    // ".md" brings that to exactly 255, leaving no room for a temporary name made by adding a
    // suffix.
    ASSERT_OK_AND_ASSIGN(NotePage page, create(std::string(300, 't'), "body"));
    EXPECT_EQ(page.filePath, "notes/" + std::string(252, 't') + ".md");
    EXPECT_EQ(remove_all_id_comments(page.body), "body");
    ASSERT_OK_AND_ASSIGN(NotePage renamed, update(page.pageId, std::string(300, 'u'), "again", false, page.contentHash));
    EXPECT_EQ(renamed.filePath, "notes/" + std::string(252, 'u') + ".md");
    EXPECT_EQ(remove_all_id_comments(renamed.body), "again");
    EXPECT_FALSE(fs::exists(note(page.filePath)));
}

TEST_F(NoteWriterTest, UpdateKeepsWhatItDoesNotSet) {
    // Preserved layout: the index's own id write-back stays out of the way.
    write(".obsidian/app.json", "{}");
    // The values are ones that parsing and writing out again would alter: 01234 could lose its
    // zero, 1.10 could become 1.1, and the comment and the folded text could vanish. Only the
    // title line may change.
    const std::string id = indexed("notes/plan.md",
                                   "---\n# kept comment\ntitle: Plan\ntype: project\ntags: [a]\nzip: 01234\nrating: 1.10\n"
                                   "about: >\n  folded\n  text\n---\n\nbody\n");
    ASSERT_OK_AND_ASSIGN(NotePage page, update(id, "Plan B", "new body"));
    // The new title changes the file name but not the folder, even though the note has a type.
    EXPECT_EQ(page.filePath, "notes/plan-b.md");
    EXPECT_FALSE(fs::exists(note("notes/plan.md")));
    EXPECT_EQ(page.pageType, "project");
    EXPECT_EQ(page.tags, std::vector<std::string>{"a"});
    EXPECT_EQ(page.pageId, id);
    const std::string written = text(page.filePath);
    // The opening fence is followed by the comment line, so the first "---" with a blank line
    // after it is the closing one. Adding its 5 characters compares the entire frontmatter and
    // leaves the body out.
    EXPECT_EQ(written.substr(0, written.find("---\n\n") + 5),
              "---\n# kept comment\ntitle: Plan B\ntype: project\ntags: [a]\nzip: 01234\nrating: 1.10\n"
              "about: >\n  folded\n  text\n---\n\n");
}

TEST_F(NoteWriterTest, AppendRules) {
    // Trailing space of the old body and space around the appended text are dropped, then the two
    // are joined by one blank line. When either side is empty there is no separator, so "kept \n
    // \n" plus "  " gives just "kept".
    struct Case {
        const char* old_body;
        const char* appended;
        const char* want;
    };
    const Case cases[] = {
        {"first  \n\n", " second ", "first\n\nsecond"},
        {"", "only", "only"},
        {"kept \n \n", "  ", "kept"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old_body);
        const std::string name = "a" + std::to_string(n++) + ".md";
        // Preserved layout: no id comments get in the way of comparing bodies.
        write(".obsidian/app.json", "{}");
        const std::string id = indexed(name, std::string("---\ntitle: A\n---\n\n") + c.old_body);
        ASSERT_OK_AND_ASSIGN(NotePage page, update(id, "A", c.appended, true));
        EXPECT_EQ(page.body, c.want);
        // The file is named a0.md, a1.md and so on while its title is "A". An unchanged title must
        // not move the note to a name derived from it.
        EXPECT_EQ(page.filePath, name);
    }
}

TEST_F(NoteWriterTest, AFileAppearingAtTheTargetIsNeverReplaced) {
    // Creates the file after the writer has settled on its target but before the note is placed,
    // so checking for a free name beforehand is not enough. The placing step itself has to refuse
    // an existing file.
    set_note_placement_hook([](const fs::path& target) { write_file(target, "arrived meanwhile"); });
    auto created = create("Fresh", "mine");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message(), "File exists");
    EXPECT_EQ(text("notes/fresh.md"), "arrived meanwhile");

    // Left in place, the hook would also drop a file at the target of "Old Name" and make this
    // setup step fail.
    set_note_placement_hook(nullptr);
    ASSERT_OK_AND_ASSIGN(NotePage page, create("Old Name", "body"));
    const std::string before = text(page.filePath);
    set_note_placement_hook([](const fs::path& target) { write_file(target, "arrived meanwhile"); });
    auto moved = update(page.pageId, "New Name", "changed");
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(), "File exists");
    EXPECT_EQ(text("notes/new-name.md"), "arrived meanwhile");
    EXPECT_EQ(text(page.filePath), before);
}

TEST_F(NoteWriterTest, UnreadableBlockPermissionsAndLinksSurviveAnUpdate) {
    // The frontmatter is a list, so there is no title key to set. The writer must carry the block
    // over untouched and replace only the body.
    const std::string unreadable = indexed("notes/odd.md", "---\n- not\n- a mapping\n---\n\nold\n");
    ASSERT_OK_AND_ASSIGN(NotePage odd, update(unreadable, "Odd", "new"));
    // The block and the blank line after it take 27 characters; the last two are the start of
    // "new".
    EXPECT_EQ(text(odd.filePath).substr(0, 29), "---\n- not\n- a mapping\n---\n\nne");

    const std::string secret = indexed("notes/secret.md", "---\ntitle: Secret\n---\n\nx\n");
    ::chmod(note("notes/secret.md").c_str(), 0600);
    ASSERT_OK(update(secret, "Secret", "y"));
    struct stat st {};
    ASSERT_EQ(::stat(note("notes/secret.md").c_str(), &st), 0);
    // The mask drops the file type bits. A replacement file created with default permissions would
    // expose a note its owner had restricted.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    write("elsewhere/real.md", "---\ntitle: Linked\n---\n\nold\n");
    fs::create_directories(note("notes"));
    // Renaming a new file over this path would replace the link with a regular file and leave the
    // real note with its old text. The write has to land on the link's destination.
    fs::create_symlink(vault() / "elsewhere/real.md", note("notes/linked.md"));
    sync();
    const std::string linked = page_id_of("notes/linked.md");
    ASSERT_FALSE(linked.empty());
    ASSERT_OK(update(linked, "Linked", "through the link"));
    EXPECT_TRUE(fs::is_symlink(note("notes/linked.md")));
    EXPECT_NE(text("elsewhere/real.md").find("through the link"), std::string::npos);
}

TEST_F(NoteWriterTest, LoadNotePage) {
    write(".obsidian/app.json", "{}");
    const std::string daily = indexed("daily/2024/05/2024-05-17.md", "Day\n");
    ASSERT_OK_AND_ASSIGN(NotePage page, load_note_page(*m_state, daily));
    // Neither the text nor any frontmatter gives a date, so it comes from the path.
    EXPECT_EQ(page.date, "2024-05-17");
    EXPECT_EQ(page.pageType, std::nullopt);
    EXPECT_EQ(page.filePath, "daily/2024/05/2024-05-17.md");

    // The index still has the row, so the lookup succeeds and the failure comes from reading the
    // file. An id the index does not know gets a different message.
    fs::remove(note("daily/2024/05/2024-05-17.md"));
    auto gone = load_note_page(*m_state, daily);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().to_string(), "reading " + note("daily/2024/05/2024-05-17.md").string() + ": No such file or directory");
    auto unknown = load_note_page(*m_state, "pg_x");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "page not found: pg_x");
}

// Each write resolves only the links it can affect; a full pass over every dangling link of the
// vault afterwards must find nothing left to change.
TEST_F(NoteWriterTest, WritesLeaveNoResolvableLinkDangling) {
    // Takes a snapshot of all link rows, with "-" for an unresolved target. The fixed order lets
    // two snapshots be compared directly.
    auto links = [&] {
        std::vector<std::string> rows;
        auto statement = prepare_statement(
            db(), "SELECT source_block_id || ' ' || COALESCE(target_block_id,'-') || ' ' || target_title || ' ' || "
                  "link_type FROM links ORDER BY rowid");
        EXPECT_OK(statement);
        while (statement->step().value()) rows.push_back(statement->text(0).value());
        return rows;
    };
    auto target_of = [&](const std::string& title) {
        return scalar("SELECT COALESCE(target_block_id,'-') FROM links WHERE target_title='" + title + "' LIMIT 1");
    };
    // Indexed before any of its targets exist, so its links have to be picked up later by the
    // writes that make them resolvable.
    const std::string linker = indexed("linker.md", "---\ntitle: Linker\n---\n\n[[Target]] [[twin]] [[Later]] [[Nobody]]\n");
    const std::string twin_a = indexed("twin-a.md", "---\ntitle: Twin\n---\n\nfirst\n");
    const std::string twin_b = indexed("twin-b.md", "---\ntitle: TWIN\n---\n\nsecond\n");
    EXPECT_EQ(target_of("Target"), "-");

    std::string target_id;
    std::string after_twin_archive;
    // The steps build on each other and must stay in this order: the second renames the note made
    // by the first, and the last replaces the linker's text, which drops its links to Target and
    // twin.
    const struct {
        const char* name;
        std::function<void()> write;
        std::function<void()> check;
    } steps[] = {
        {"a new note takes the links to its title",
         [&] { target_id = create("Target", "[[Twin]]").value().pageId; },
         [&] { EXPECT_EQ(target_of("Target"), target_id); }},
        {"a retitled note takes the links to its new title and frees the old ones",
         [&] { ASSERT_OK(update(target_id, "Later", "body")); },
         [&] {
             EXPECT_EQ(target_of("Later"), target_id);
             EXPECT_EQ(target_of("Target"), "-");
         }},
        {"archiving one of two pages of a title hands its links to the other",
         [&] {
             // Either twin may hold the link, since both titles match it when case is ignored. The
             // expected heir is therefore worked out from the current target, and before archiving
             // changes it.
             after_twin_archive = target_of("twin") == twin_a ? twin_b : twin_a;
             const std::string resolved = target_of("twin");
             ASSERT_OK(archive_note(*m_state, resolved));
         },
         [&] { EXPECT_EQ(target_of("twin"), after_twin_archive); }},
        {"saving a note re-resolves its own links",
         [&] {
             auto page = load_note_page(*m_state, linker);
             ASSERT_OK(page);
             ASSERT_OK(save_note_source(*m_state, {linker, "Linker", std::nullopt, std::nullopt,
                                                   "[[Later]] [[Nobody]] [[Linker]]", page->contentHash, false}));
         },
         [&] { EXPECT_EQ(target_of("Linker"), linker); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.write();
        step.check();
        const auto before = links();
        // Runs after every step, so a link that a write failed to resolve shows up under the step
        // that caused it.
        ASSERT_OK(resolve_dangling_links(db()));
        EXPECT_EQ(links(), before);
    }
    EXPECT_EQ(target_of("Nobody"), "-");
}

// One index serves every vault. Until it is in step with the vault just chosen it may still name
// the old vault's files: a save, an update or an archive of such a page once renamed the old
// vault's note into the new vault. Each must refuse and leave both folders as they were.
TEST_F(NoteWriterTest, APageIndexedInAnotherVaultIsNeitherWrittenNorMoved) {
    const std::string page = indexed("area/old.md", "---\ntitle: Old\n---\n\nbody\n");
    const std::string original = text("area/old.md");
    const fs::path other = m_temp / "other";
    fs::create_directories(other);
    // Changes only the configured folder and runs no sync, which leaves the index naming files of
    // the first vault.
    const auto move_to = [&](const fs::path& folder) {
        ASSERT_OK(m_state->config.with([&](HalvoConfig& config) { config.notesDir = folder.string(); }));
    };
    move_to(other);

    // Matches the file on disk, so a refusal cannot come from the conflict check.
    const std::string hash = sha256_hex(original);
    const struct {
        const char* name;
        std::function<Result<void>()> write;
    } writers[] = {
        {"save_note_source", [&]() -> Result<void> {
             TRY(save_note_source(*m_state, {page, "Renamed", std::nullopt, std::nullopt, "new", hash, false}));
             return {};
         }},
        {"an update", [&]() -> Result<void> {
             TRY(update(page, "Renamed", "new", false, hash));
             return {};
         }},
        {"an append", [&]() -> Result<void> {
             // Keeps the title, so this shows that a write without any rename is refused as well.
             TRY(update(page, "Old", "more", true));
             return {};
         }},
        {"archive_note", [&] { return archive_note(*m_state, page); }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        auto refused = writer.write();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "note file is not in the current vault: " + note("area/old.md").string());
        EXPECT_EQ(text("area/old.md"), original);
        EXPECT_TRUE(fs::is_empty(other)) << "nothing written, moved or archived into the new vault";
        EXPECT_EQ(page_id_of("area/old.md"), page);
    }

    // The same vault spelt with a trailing "/.", or reached through a link, is the current vault.
    const fs::path link = m_temp / "link-to-vault";
    fs::create_directory_symlink(vault(), link);
    // Both spellings differ as text from the path in the index, so the vault check has to compare
    // the folders they lead to rather than the strings.
    for (const fs::path& spelling : {vault() / ".", link}) {
        SCOPED_TRACE(spelling.string());
        move_to(spelling);
        ASSERT_OK_AND_ASSIGN(NotePage saved,
                             save_note_source(*m_state, {page, "Old", std::nullopt, std::nullopt, "kept", "", true}));
        EXPECT_EQ(saved.body.substr(0, 4), "kept");
        EXPECT_TRUE(fs::is_empty(other));
    }
}

}  // namespace
}  // namespace halvo::testing
