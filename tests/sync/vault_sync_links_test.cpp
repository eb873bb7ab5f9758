// Notes reached through symbolic links: indexed like others, but a link is never replaced by a
// plain file and a file outside the vault is never written.
#include <gtest/gtest.h>

#include "index/index_fixtures.h"
#include "sync/sync_fixture.h"
#include "sync/write_back_target.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Carries no ids, so a managed run that writes to the file shows up as changed bytes.
const char* const k_note = "# Linked\n\nSome text\n";

class LinkedNotesTest : public SyncFixture {};

// One file outside the vault is reachable by two paths, a file link and a link to its folder,
// which is why the run adds 2 notes and the paragraph is found twice.
TEST_F(LinkedNotesTest, NoteOutsideTheVaultIsIndexedButNeverWritten) {
    const fs::path outside = m_temp / "elsewhere" / "outside.md";
    write_file(outside, k_note);
    fs::create_symlink(outside, note("outside.md"));
    fs::create_directory_symlink(outside.parent_path(), note("linked-folder"));

    EXPECT_EQ(summary(sync(true)), "added 2 updated 0 removed 0");
    // The managed layout would put ids into an ordinary note, so unchanged bytes here show that
    // the run held back.
    EXPECT_EQ(read_file(outside), k_note);
    EXPECT_TRUE(fs::is_symlink(note("outside.md")));
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM blocks WHERE content = 'Some text'"), 2);
    // The text indexed is the text without ids, so the next run must still recognise both notes as
    // unchanged.
    EXPECT_EQ(summary(sync(true)), "added 0 updated 0 removed 0");
}

TEST_F(LinkedNotesTest, LinkIntoAnUnwalkedFolderWritesThroughToItsTarget) {
    // The walk passes over "assets", so the note is indexed once, through the link, and no second
    // path competes for the write-back.
    write("assets/kept.md", k_note);
    fs::create_symlink("assets/kept.md", note("kept-link.md"));
    EXPECT_EQ(summary(sync(true)), "added 1 updated 0 removed 0");
    EXPECT_TRUE(fs::is_symlink(note("kept-link.md")));
    // The ids land in the real file, and the check above shows that the link itself was not
    // replaced by a plain file.
    EXPECT_NE(text("assets/kept.md").find("<!-- id:blk_"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(note("assets")), fs::directory_iterator()), 1);  // no temporary left
    EXPECT_EQ(summary(sync(true)), "added 0 updated 0 removed 0");
}

TEST_F(LinkedNotesTest, TwoPathsToOneNoteSettleInOneRun) {
    // "a-link.md" sorts before "b.md", so only the link-last order keeps the run from indexing the
    // text before the real path wrote its ids.
    write("b.md", k_note);
    fs::create_symlink("b.md", note("a-link.md"));
    // Following this link without a stop would reach the same notes again under ever longer paths.
    fs::create_directory_symlink(".", note("loop"));  // a folder link back into the vault
    auto first = sync(true);
    EXPECT_EQ(first.errors.size(), 0u) << summary(first);
    EXPECT_TRUE(fs::is_symlink(note("a-link.md")));
    const auto files = files_on_disk();
    const auto rows = index_rows(db());
    EXPECT_EQ(summary(sync(true)), "added 0 updated 0 removed 0");
    EXPECT_EQ(files_on_disk(), files);
    EXPECT_EQ(index_rows(db()), rows);
    // The two notes are "b.md" and "a-link.md"; nothing is indexed under "loop".
    EXPECT_EQ(summary(reindex(true)), "added 2 updated 0 removed 0");
    EXPECT_EQ(summary(sync(true)), "added 0 updated 0 removed 0");
    expect_healthy(database());
}

TEST_F(LinkedNotesTest, WriteBackTargets) {
    write("plain.md", k_note);
    write("assets/hidden.md", k_note);
    write_file(m_temp / "outside.md", k_note);
    fs::create_symlink("plain.md", note("to-plain.md"));
    fs::create_symlink("assets/hidden.md", note("to-hidden.md"));
    fs::create_symlink(m_temp / "outside.md", note("to-outside.md"));
    fs::create_symlink("missing.md", note("dangling.md"));
    fs::create_directory_symlink(vault(), m_temp / "vault-link");

    struct Case {
        fs::path notes_dir;
        fs::path note;
        std::optional<fs::path> want;
    };
    // Resolved in full, because the expected target is the real path, which can differ from the
    // fixture's spelling if the temporary folder itself lies behind a link.
    const fs::path real_hidden = fs::canonical(note("assets/hidden.md"));
    // A plain note comes back in the spelling it was given, even with a trailing slash on the
    // folder or a link in front of it. A link has a target only if it leads to a file inside the
    // vault that the walk does not reach by itself; links to a walked note, to the outside or to
    // nothing give none.
    const Case cases[] = {
        {vault(), note("plain.md"), note("plain.md")},
        {vault().string() + "/", note("plain.md"), note("plain.md")},
        {m_temp / "vault-link", m_temp / "vault-link" / "plain.md", m_temp / "vault-link" / "plain.md"},
        {vault(), note("to-plain.md"), std::nullopt},
        {vault(), note("to-hidden.md"), real_hidden},
        {vault(), note("to-outside.md"), std::nullopt},
        {vault(), note("dangling.md"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes_dir.string() + " " + c.note.string());
        EXPECT_EQ(write_back_target(c.notes_dir, c.note), c.want);
    }
}

// Notes are read ahead of their write-back: a file edited on disk in between keeps the edit.
TEST_F(LinkedNotesTest, WriteBackLeavesAFileEditedSinceItWasRead) {
    const std::string read = "# Note\n\nText\n";
    const std::string with_ids = "# Note <!-- id:blk_0000000000000001 -->\n\nText\n";
    write("edited.md", "# Note\n\nText, edited by the user\n");
    // The file holds neither the text read nor the text with ids. The call still succeeds and
    // hands back the text as read, so a caller does not take ids for written that are not in the
    // file.
    ASSERT_OK_AND_ASSIGN(const WriteBack kept, write_back_note(vault(), note("edited.md"), read, with_ids));
    EXPECT_EQ(*kept.text, read);
    EXPECT_EQ(text("edited.md"), "# Note\n\nText, edited by the user\n");

    // The counterpart: the file still holds what was read, so the ids go to disk and the returned
    // text is the one with ids.
    write("same.md", read);
    ASSERT_OK_AND_ASSIGN(const WriteBack written, write_back_note(vault(), note("same.md"), read, with_ids));
    EXPECT_EQ(*written.text, with_ids);
    EXPECT_EQ(text("same.md"), with_ids);
}

}  // namespace
}  // namespace halvo::testing
