/*
 * Covers how attachments are linked to notes, from path checks and snapshot comparison up to
 * linking in a vault with a database. A link is kept in two places, the attachment's portable
 * record and the attachment_note_links table. The fixture therefore seeds attachments through one
 * helper and reads each place back through its own, so that a test can tell when the two disagree.
 */
#include "attachment_import/note_links.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "attachment_store/portable_store.h"
#include "attachments/attachment_rows.h"
#include "core/sha256.h"
#include "index/sqlite_connection.h"
#include "notes/notes_fixture.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(NoteLinks, NotePaths) {
    struct Case {
        const char* input;
        std::optional<std::string> want;
    };
    // Spaces are trimmed, backslashes become slashes and repeated leading "./" is dropped before
    // the path is judged. The .md suffix is case-sensitive. Only a first component equal to _halvo
    // is refused, so _halvo.md and sub/_halvo/x.md pass. Likewise ".." is refused as a whole
    // component, while ..hidden.md is an ordinary name.
    const Case cases[] = {
        {"./notes/a.md", "notes/a.md"},
        {"notes\\a.md", "notes/a.md"},
        {"  notes/a.md  ", "notes/a.md"},
        {"././a.md", "a.md"},
        {"notes/a.MD", std::nullopt},
        {"notes/a.txt", std::nullopt},
        {"_halvo/x.md", std::nullopt},
        {"_halvo.md", "_halvo.md"},
        {"sub/_halvo/x.md", "sub/_halvo/x.md"},
        {".md", ".md"},
        {"md", std::nullopt},
        {"../outside.md", std::nullopt},
        {"notes/../../outside.md", std::nullopt},
        {"notes/..hidden.md", "notes/..hidden.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_note_path(c.input), c.want);
    }
    EXPECT_EQ(vault_relative_note_path("/v/vault", "/v/vault/n/a.md"), "n/a.md");
    EXPECT_EQ(vault_relative_note_path("/v/vault/", "/v/vault/n/a.md"), "n/a.md");
    // /v/vault2 starts with the text /v/vault but lies outside it, so the comparison has to
    // respect component boundaries.
    EXPECT_EQ(vault_relative_note_path("/v/vault", "/v/vault2/a.md"), std::nullopt);
    EXPECT_EQ(vault_relative_note_path("/v/vault", "/elsewhere/a.md"), std::nullopt);
}

TEST(NoteLinks, ChangedNotesSinceASnapshot) {
    // b.md appears twice on purpose: its present hash 9 matches the later entry, so it is not
    // reported. The deleted gone.md is not reported either, and A.md is a different note from
    // a.md, sorting before it by byte value.
    const std::vector<MarkdownFileSnapshot> before = {{"a.md", "1"}, {"b.md", "2"}, {"gone.md", "3"}, {"b.md", "9"}};
    const std::vector<MarkdownFileSnapshot> now = {{"a.md", "1"}, {"b.md", "9"}, {"c.md", "4"}, {"A.md", "1"}};
    EXPECT_EQ(changed_note_paths(before, now), (std::vector<std::string>{"A.md", "c.md"}));
    EXPECT_EQ(changed_note_paths({}, now), (std::vector<std::string>{"A.md", "a.md", "b.md", "c.md"}));
}

class NoteLinksTest : public testing::NotesFixture {
protected:
    // An attachment with a row and, unless `store` is false, a record.
    std::string attachment(const std::string& content, bool store = true) {
        PortableAttachmentRecord record;
        // Hash and id derive from the content, so each distinct content gives its own attachment
        // and record_links() can find the record from the content alone.
        record.fileHash = sha256_hex(content);
        record.id = "att_" + record.fileHash.substr(0, 24);
        record.relativePath = "assets/" + content + ".txt";
        record.originalName = content + ".txt";
        record.mimeType = "text/plain";
        // Every seeded record starts with this link, which is why b.md turns up in later
        // expectations. The row alone does not carry it along: "legacy", seeded without a record,
        // ends up linked to a.md only.
        record.linkedNotePaths = {"b.md"};
        write_file(vault() / record.relativePath, content);
        if (store) {
            auto written = write_portable_attachment(vault(), record, content, {});
            // EXPECT is used because the ASSERT macros return without a value, which does not
            // compile in a helper that returns a string.
            EXPECT_TRUE(written.ok());
        }
        EXPECT_TRUE(upsert_attachment_row(db(), attachment_row_from_record(record, content)).ok());
        return record.id;
    }
    std::vector<std::string> links_of(const std::string& id) {
        std::vector<std::string> out;
        auto s = prepare_statement(db(), "SELECT note_path FROM attachment_note_links WHERE attachment_id='" + id +
                                             "' ORDER BY note_path");
        while (s.ok()) {
            auto row = s->step();
            // A false value marks the end of the rows. An error ends the loop too, so it shows up
            // as a shorter list in the caller's comparison.
            if (!row.ok() || !row.value()) break;
            out.push_back(s->text(0).value());
        }
        return out;
    }
    std::vector<std::string> record_links(const std::string& content) {
        auto loaded = load_portable_attachment_record(vault(), sha256_hex(content));
        EXPECT_TRUE(loaded.ok() && loaded.value());
        // The load can succeed and still hold no record, so both layers are tested before the
        // dereference. The empty list lets the test carry on to its own comparison.
        return loaded.ok() && loaded.value() ? loaded.value()->record.linkedNotePaths : std::vector<std::string>{};
    }
};

TEST_F(NoteLinksTest, SnapshotWalksHiddenFoldersButNotTheStore) {
    write("a.md", "a");
    write("notes/b.md", "b");
    write(".trash/old.md", "old");
    write(".git/x.md", "x");
    write("_halvo/attachments/n.md", "store");
    // The walk skips _halvo at any depth, unlike normalize_note_path(), which accepts it below the
    // first component.
    write("deep/_halvo/n.md", "store");
    write("assets/readme.md", "r");
    write("c.txt", "not a note");
    ::mkfifo(note("pipe.md").c_str(), 0600);
    // A link back up the tree: walked once, never round and round.
    fs::create_directory_symlink(vault(), note("notes/loop"));
    auto snapshot = snapshot_markdown_tree(vault());
    ASSERT_OK(snapshot);
    std::vector<std::string> paths;
    for (const auto& entry : snapshot.value()) paths.push_back(entry.relativePath);
    // The result is sorted by path, and the next check relies on a.md being at index 2. pipe.md
    // must be left out by file type: opening a FIFO for reading normally blocks until a writer
    // appears.
    EXPECT_EQ(paths, (std::vector<std::string>{".git/x.md", ".trash/old.md", "a.md", "assets/readme.md", "notes/b.md"}));
    EXPECT_EQ(snapshot.value()[2].contentHash, sha256_hex("a"));

    auto missing = snapshot_markdown_tree(m_temp / "no-vault");
    ASSERT_OK(missing);
    EXPECT_TRUE(missing.value().empty());
}

TEST_F(NoteLinksTest, LinkingAddsValidPathsToRecordsRowsAndTable) {
    write("a.md", "a");
    write("b.md", "b");
    write("notes/a.md", "na");
    // The file exists, so the cases that name it are dropped for where it lies and not for being
    // absent.
    write(std::string("../outside.md"), "outside the vault");
    const std::string first = attachment("first");
    const std::string legacy = attachment("legacy", false);

    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> want;
    };
    // Three spellings of one note collapse to a single entry, and an absolute path inside the
    // vault becomes relative. Unusable paths are dropped without an error, so the last case
    // succeeds with an empty list.
    const Case cases[] = {
        {{"./notes/a.md", "notes\\a.md", " notes/a.md "}, {"notes/a.md"}},
        {{(vault() / "a.md").string(), (m_temp / "outside.md").string(), "../outside.md"}, {"a.md"}},
        {{"missing.md", "notes/a.MD", "_halvo/x.md"}, {}},
    };
    for (const auto& c : cases) {
        auto linked = link_attachments_to_note_paths(*m_state, vault(), {first}, c.given);
        ASSERT_OK(linked);
        EXPECT_EQ(linked.value(), c.want);
    }
    // The return value holds just the paths accepted in that call, while the links add up across
    // calls: b.md from the seed, notes/a.md from the first case and a.md from the second. The
    // empty third case removes nothing.
    EXPECT_EQ(record_links("first"), (std::vector<std::string>{"a.md", "b.md", "notes/a.md"}));
    EXPECT_EQ(links_of(first), (std::vector<std::string>{"a.md", "b.md", "notes/a.md"}));

    // Again with the same paths: nothing changes.
    ASSERT_OK(link_attachments_to_note_paths(*m_state, vault(), {first}, {"a.md"}));
    EXPECT_EQ(links_of(first), (std::vector<std::string>{"a.md", "b.md", "notes/a.md"}));

    // A row without a record gains one, with the row's text and the new link.
    ASSERT_OK(link_attachments_to_note_paths(*m_state, vault(), {legacy}, {"a.md"}));
    auto loaded = load_portable_attachment_record(vault(), sha256_hex("legacy"));
    ASSERT_OK(loaded);
    ASSERT_TRUE(loaded.value());
    EXPECT_EQ(loaded.value()->text, "legacy");
    EXPECT_EQ(loaded.value()->record.linkedNotePaths, std::vector<std::string>{"a.md"});
    EXPECT_EQ(links_of(legacy), std::vector<std::string>{"a.md"});

    // Without a valid path an unknown id is not even looked up.
    auto nothing = link_attachments_to_note_paths(*m_state, vault(), {"att_unknown"}, {"missing.md"});
    ASSERT_OK(nothing);
    EXPECT_TRUE(nothing.value().empty());
}

TEST_F(NoteLinksTest, AMissingAttachmentStopsTheRunAfterTheOnesBefore) {
    write("n.md", "n");
    const std::string one = attachment("one");
    const std::string three = attachment("three");
    auto linked = link_attachments_to_note_paths(*m_state, vault(), {one, "att_missing", three}, {"n.md"});
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().message(), "attachment not found: att_missing");
    // Ids are handled in the order given and nothing is rolled back: "one" keeps its new n.md,
    // while "three", behind the failing id, still has only its seeded link.
    EXPECT_EQ(record_links("one"), (std::vector<std::string>{"b.md", "n.md"}));
    EXPECT_EQ(record_links("three"), (std::vector<std::string>{"b.md"}));
}

}  // namespace
}  // namespace halvo
