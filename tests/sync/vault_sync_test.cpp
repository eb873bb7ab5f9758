/*
 * Runs the synchronisation of a notes folder against a real SQLite index and checks both ends, the
 * files on disk and the rows in the database. A test writes notes, calls a full sync, a rebuild, a
 * single-note call or a changed-notes call, and compares the summary, the file bytes and the rows.
 * Many take a snapshot and run again, since a second run must change nothing. The flag given to
 * sync and reindex selects the managed layout, which writes block ids back into notes. Vault and
 * index last for a whole test, so loops over cases either clear them or build on earlier state.
 */
#include "sync/vault_sync.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/file_name_fit.h"
#include "core/text_trim.h"
#include "index/embedding_store.h"
#include "index/index_fixtures.h"
#include "index/sqlite_connection.h"
#include "sync/markdown_files.h"
#include "sync/path_text.h"
#include "state/guarded.h"
#include "sync/sync_fixture.h"
#include "index/open_database.h"
#include "support/as_ordinary_user.h"
#include "support/title_link_vault.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Gives three blocks besides the page itself: heading, paragraph and task. It holds no ids, so a
// managed write-back is bound to change its bytes.
const char* const k_idea = "# Idea\n\nA paragraph about [[My Page]].\n\n- [ ] a task #todo\n";

class VaultSyncTest : public SyncFixture {};

TEST_F(VaultSyncTest, UnchangedVaultChangesNothing) {
    write("a.md", k_idea);
    write("sub/b.md", "---\ntitle: Bee\ntags: [x, y]\n---\n\nBody text\n");
    // The managed pass comes first, so the preserved pass starts from files that already carry ids
    // and from an index that already knows them.
    for (bool managed : {true, false}) {
        SCOPED_TRACE(managed);
        sync(managed);
        // The snapshot has to follow the first sync, because in the managed layout that run writes
        // ids into the files.
        const auto files = files_on_disk();
        const auto rows = index_rows(db());
        EXPECT_EQ(summary(sync(managed)), "added 0 updated 0 removed 0");
        EXPECT_EQ(files_on_disk(), files);
        EXPECT_EQ(index_rows(db()), rows);
    }
    expect_healthy(database());
}

TEST_F(VaultSyncTest, ManagedLayoutWritesIdsOnceAndPreservedLayoutNever) {
    write("managed/idea.md", k_idea);
    auto first = sync(true);
    EXPECT_EQ(summary(first), "added 1 updated 0 removed 0");
    const std::string written = text("managed/idea.md");
    // Without this check the loop below could pass on a file that was not rewritten, if the index
    // held no blocks either.
    EXPECT_NE(written, k_idea);
    // Every block id in the file is the id of its row.
    for (auto& id : rows_of(db(), "SELECT id FROM blocks WHERE is_page = 0"))
        EXPECT_NE(written.find("<!-- id:" + id + " -->"), std::string::npos) << id;
    // Heading, paragraph and task. The page has a row of its own with is_page = 1, which the
    // condition leaves out.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM blocks WHERE is_page = 0"), 3);
    EXPECT_EQ(summary(sync(true)), "added 0 updated 0 removed 0");
    EXPECT_EQ(text("managed/idea.md"), written);

    // The old note goes and a new one comes before the next run, so that run reports one added and
    // one removed, and the count of 3 blocks proves that the removed note's rows are gone.
    fs::remove_all(vault() / "managed");
    write("preserved/idea.md", k_idea);
    EXPECT_EQ(summary(sync(false)), "added 1 updated 0 removed 1");
    EXPECT_EQ(text("preserved/idea.md"), k_idea);
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM blocks WHERE is_page = 0"), 3);
    expect_healthy(database());
}

TEST_F(VaultSyncTest, EditKeepsPageIdAndDeletionDropsEveryRow) {
    write("a.md", "---\nstatus: draft\n---\n\n# A\n\n[[B]] and #tag\n");
    write("b.md", "# B\n");
    sync();
    const auto page_id = rows_of(db(), "SELECT page_id FROM files WHERE file_path LIKE '%/a.md'").at(0);
    const auto block_id = rows_of(db(), "SELECT id FROM blocks WHERE page_id = '" + page_id + "' AND is_page = 0").at(0);
    const auto other_page = rows_of(db(), "SELECT page_id FROM files WHERE file_path LIKE '%/b.md'").at(0);
    // Vectors for the page, for a block inside it and for an unrelated page. The third is the
    // control: editing a.md must drop the first two and keep it.
    for (const auto& id : {page_id, block_id, other_page})
        ASSERT_OK(store_page_embedding(db(), id, std::vector<uint8_t>(16, 0)));

    // The new text is added to what is on disk now, ids included, as an editor would do it after
    // the write-back.
    write("a.md", text("a.md") + "\nMore text\n");
    EXPECT_EQ(summary(sync()), "added 0 updated 1 removed 0");
    EXPECT_EQ(rows_of(db(), "SELECT page_id FROM files WHERE file_path LIKE '%/a.md'").at(0), page_id);
    EXPECT_EQ(rows_of(db(), "SELECT block_id FROM blocks_vec"), std::vector<std::string>{other_page})
        << "a re-indexed page drops the old vectors of its blocks, and only those";
    // Empties the table so that the count after the deletion speaks of the vector stored next, and
    // not of the one kept for b.md.
    ASSERT_OK(execute_statements(db(), "DELETE FROM blocks_vec"));

    ASSERT_OK(store_page_embedding(db(), page_id, std::vector<uint8_t>(16, 0)));
    fs::remove(note("a.md"));
    EXPECT_EQ(summary(sync()), "added 0 updated 0 removed 1");
    // The queries without a page id count whole tables. They can expect 0 because b.md has no
    // properties, no links and no vector left.
    for (const char* sql : {"SELECT count(*) FROM blocks WHERE page_id = '{}'", "SELECT count(*) FROM properties",
                            "SELECT count(*) FROM links", "SELECT count(*) FROM blocks_vec",
                            "SELECT count(*) FROM files WHERE page_id = '{}'"}) {
        std::string query = sql;
        // Only a query that holds the marker gets the page id; the others run as they are.
        if (auto at = query.find("{}"); at != std::string::npos) query.replace(at, 2, page_id);
        EXPECT_EQ(count_of(db(), query), 0) << query;
    }
    expect_healthy(database());
}

TEST_F(VaultSyncTest, UnreadableTextIsAnErrorAtEveryRunAndKeepsOldRows) {
    write("bad.md", "# Fine at first\n");
    sync(false);
    const auto rows = index_rows(db());
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the note cannot be read as text.
    write("bad.md", std::string("# Broken \xff\xfe\n"));
    const std::string expected = "added 0 updated 0 removed 0; " + note("bad.md").string() + ": reading " +
                                 note("bad.md").string();
    EXPECT_EQ(summary(sync(false)), expected);
    // The second run has to report the error again. If the failed read were recorded as the note's
    // current state, this run would pass over it in silence.
    EXPECT_EQ(summary(sync(false)), expected);
    // The rows of the last readable version stay, so the note can still be found while its file is
    // broken.
    EXPECT_EQ(index_rows(db()), rows);
}

// Each of the three bad files would trap a plain read in its own way: a pipe with no writer
// blocks, /dev/zero has no end, and the huge file would fill memory.
TEST_F(VaultSyncTest, FilesNamedLikeNotesThatAreNoRegularFilesAreErrorsNotHangs) {
    write("fine.md", "# Fine\n");
    ASSERT_EQ(::mkfifo(note("pipe.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", note("zero.md"));
    {
        // Sparse: 65 MiB on paper, nothing on the disk.
        std::ofstream huge(note("huge.md"));
        // Seeking to one byte before 65 MiB and writing a single byte gives a size of 68157440
        // bytes, just above the limit of 64 MiB, which is 67108864.
        huge.seekp((65 << 20) - 1);
        huge.put('x');
    }
    // A hang here would be the fault: the alarm ends the test instead of the harness's limit.
    ::alarm(120);
    // The errors are expected in path order: huge, pipe, zero. The one good note is indexed in
    // spite of them.
    const std::string want = "added 1 updated 0 removed 0; " + note("huge.md").string() + ": " +
                             note("huge.md").string() + " is larger than 64 MiB; " + note("pipe.md").string() + ": " +
                             note("pipe.md").string() + " is not a regular file; " + note("zero.md").string() + ": " +
                             note("zero.md").string() + " is not a regular file";
    EXPECT_EQ(summary(sync(true)), want);
    // A rebuild starts again from the files, so it must meet the same three errors and count the
    // same single note.
    EXPECT_EQ(summary(reindex(true)), want);
    ::alarm(0);
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM files"), 1);
}

TEST_F(VaultSyncTest, NamesDifferingOnlyInBytesThatAreNoTextKeepOneNoteAndReportTheOthers) {
    // Each case: the files' names (bytes) and which of them ends up indexed.
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string indexed;
    };
    // In the first case neither name is UTF-8 and the one that sorts first is indexed. In the
    // second, "b\x80.md" sorts first by bytes, yet the other wins, because EF BF BD is valid UTF-8
    // for U+FFFD, the character that stands in for undecodable bytes.
    const Case cases[] = {
        {"two names that are no text", {"a\xfe.md", "a\xff.md"}, "a\xfe.md"},
        {"a name that is text keeps its text", {"b\x80.md", "b\xef\xbf\xbd.md"}, "b\xef\xbf\xbd.md"},
    };
    for (bool managed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (managed ? " managed" : " preserved"));
            fs::remove_all(vault());
            fs::create_directories(vault());
            std::string want = "added 1 updated 0 removed 0";
            std::string indexed_body;
            for (const auto& file : c.files) {
                // The address of the element gives its position, so the loop must go by reference;
                // with a copy the subtraction would be meaningless. The titles are equal, so this
                // number alone tells which file was indexed.
                const std::string body = "Body " + std::to_string(&file - c.files.data());
                write(file, "# Same title\n\n" + body + "\n");
                if (file == c.indexed) {
                    indexed_body = body;
                    continue;
                }
                const std::string shown = path_text_lossy(note(file));
                // The path is shown in its lossy form because the raw bytes could not be put into
                // a message that has to be text.
                want += "; " + shown + ": " + shown + " differs from another note's path only in bytes that are not UTF-8";
            }
            // The index may hold the previous case's rows: only this case's own files count.
            (void)execute_statements(db(), "DELETE FROM files; DELETE FROM blocks WHERE is_page = 1");
            EXPECT_EQ(summary(sync(managed)), want);
            const auto rows = index_rows(db());
            // No fight over the one row at later runs, and the note indexed is always the same one.
            EXPECT_EQ(summary(sync(managed)), "added 0 updated 0 removed 0" + want.substr(want.find(';')));
            EXPECT_EQ(index_rows(db()), rows);
            EXPECT_EQ(rows_of(db(), "SELECT content FROM blocks WHERE content LIKE 'Body%'"),
                      std::vector<std::string>{indexed_body});
            // A rebuild has no earlier row to go by and must still choose the same file.
            EXPECT_EQ(summary(reindex(managed)), want);
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Memory running out inside one note (std::bad_alloc under an address-space limit) must end as
// that note's error or the run's, never unwind through the caller's database lock. Runs in a
// child process, whose limit and possible crash stay there.
TEST_F(VaultSyncTest, RunningOutOfMemoryIsAnErrorAndLeavesTheLockUsable) {
    write("small.md", "# Small\n");
    std::string big;
    // A line is at most 39 bytes, so the text comes to about 23 MB. That is below the 64 MiB limit
    // on a note, so the file is accepted and the memory runs out later, while it is being handled.
    for (int i = 0; i < 600000; ++i) big += "- item " + std::to_string(i) + " with [[a link]] and #tag\n";
    write("big.md", big);
    // Gives the memory of the text back before the fork, so that the child does not start out with
    // it.
    big.clear();
    big.shrink_to_fit();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Guarded<sqlite3*> lock(&db());
        bool saw_error = false;
        std::string statm;
        std::getline(std::ifstream("/proc/self/statm"), statm);
        // The first number in statm is the size of the address space in pages. The conversion
        // stops at the space after it, and the page size turns it into bytes, the unit of the
        // limit.
        const rlim_t used = rlim_t(std::stoull(statm)) * rlim_t(::sysconf(_SC_PAGESIZE));
        struct rlimit old_limit {};
        ::getrlimit(RLIMIT_AS, &old_limit);
        struct rlimit tight = old_limit;
        // Leaves 48 MiB of room above what is in use. Only the soft limit is lowered, so the child
        // may raise it again afterwards without special rights.
        tight.rlim_cur = used + (48u << 20);
        ::setrlimit(RLIMIT_AS, &tight);
        // The sync runs inside the lock's callback, because an exception leaving that callback is
        // what the poisoned check below would notice.
        auto first = lock.with([&](sqlite3*& connection) -> Result<SyncResult> {
            std::vector<PageToEmbed> ignored;
            return sync_vault(context(false), *connection, ignored);
        });
        // Both outcomes count: the whole run may fail, or it may succeed with the note listed
        // among its errors.
        saw_error = !first.ok() || !first.value().errors.empty();
        ::setrlimit(RLIMIT_AS, &old_limit);
        // Each way to fail has its own exit code, which the parent names in its message. _exit
        // ends the child at once, so it does not go on to run the rest of the tests.
        if (lock.is_poisoned()) ::_exit(3);
        // Indexing the big note without a limit only costs time; the lock is what is under test.
        fs::remove(note("big.md"));
        // Runs under the old limit and with the big note gone, so an error now would mean that the
        // first failure left the lock or the connection unusable.
        auto second = lock.with([&](sqlite3*& connection) -> Result<SyncResult> {
            std::vector<PageToEmbed> ignored;
            return sync_vault(context(false), *connection, ignored);
        });
        if (!second.ok() || !second.value().errors.empty()) ::_exit(4);
        ::_exit(saw_error ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked before the exit code, which has no meaning if a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the limit caused no error; 3: poisoned lock; 4: second run failed";
    // The parent reads the index after the child has ended, so this also shows that the child's
    // second run was committed.
    EXPECT_EQ(rows_of(db(), "SELECT file_path FROM files"), std::vector<std::string>{note("small.md").string()});
}
#endif

TEST_F(VaultSyncTest, IdWriteBackKeepsFrontMatterByteForByte) {
    // Holds what a parser that reads and writes YAML tends to alter: comments, leading zeros,
    // hexadecimal, a number beyond signed 64 bits, key order, quotes and a block of literal lines.
    const std::string front_matter =
        "---\n"
        "# a comment the user wrote\n"
        "zip: 01234\n"
        "hex: 0x1F\n"
        "big: 12345678901234567890\n"
        "b_first: kept before a\n"
        "a_second: 'quoted'\n"
        "summary: |\n"
        "  line one\n"
        "  line two\n"
        "tags: [x, y]  # trailing comment\n"
        "---\n";
    struct Case {
        const char* name;
        std::string front;
        const char* line_end;
    };
    const Case cases[] = {
        {"lf", front_matter, "\n"},
        {"crlf", std::string(), "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string front = c.front;
        // An empty front matter in the table asks for the same text with "\r\n" in place of "\n",
        // so the two cases cannot drift apart.
        if (front.empty())
            for (char ch : front_matter) front += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        const std::string relative = std::string("sub/") + c.name + ".md";
        write(relative, front + "\nA paragraph" + c.line_end);
        sync(true);
        const std::string after = text(relative);
        // Compares the front matter byte for byte. The id belongs after the paragraph that follows
        // it, which the next check looks for.
        ASSERT_EQ(after.substr(0, front.size()), front);
        EXPECT_NE(after.find("A paragraph <!-- id:blk_"), std::string::npos) << after;
        EXPECT_EQ(summary(sync(true)), "added 0 updated 0 removed 0");
    }
}

TEST_F(VaultSyncTest, MissingNotesFolderFailsBeforeAnythingIsDeleted) {
    write("a.md", k_idea);
    sync();
    const auto rows = index_rows(db());
    const fs::path moved = m_temp / "unmounted";
    // Moves the folder away whole, as when a drive is not mounted: the path is missing, but no
    // note was deleted.
    fs::rename(vault(), moved);

    const std::string expected = "notes folder not found: " + vault().string();
    // Called directly and not through the fixture's helper, because the error itself is what has
    // to be examined.
    auto synced = sync_vault(context(true), db(), m_to_embed);
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(synced.error().message(), expected);
    auto rebuilt = reindex_vault(context(true), db(), m_to_embed);
    ASSERT_FALSE(rebuilt.ok());
    EXPECT_EQ(rebuilt.error().message(), expected);
    // A missing folder read as an empty one would make each note look deleted and clear the index.
    // The rows must be the same after both refused calls.
    EXPECT_EQ(index_rows(db()), rows);

    fs::rename(moved, vault());
    // With the folder back there is nothing to do, so the refused calls left no trace that forces
    // notes to be indexed again.
    EXPECT_EQ(summary(sync()), "added 0 updated 0 removed 0");
}

TEST_F(VaultSyncTest, ARenamedNoteKeepsItsBlockIds) {
    write("old.md", k_idea);
    sync();
    const std::string block_ids_sql = "SELECT id FROM blocks WHERE is_page = 0 AND page_id = "
                                      "(SELECT page_id FROM files WHERE file_path LIKE '%/old.md') ORDER BY id";
    // Read before the rename, because the query finds the note by its old path.
    const auto old_ids = rows_of(db(), block_ids_sql);
    ASSERT_FALSE(old_ids.empty());
    const std::string written = text("old.md");
    fs::create_directories(note("moved"));
    fs::rename(note("old.md"), note("moved/new.md"));
    // To the sync a rename is a new path and a vanished one. The ids in the file must not count as
    // taken by the old note, or the copy rule tested in DuplicateBlockIdsAcrossNotesGetFreshIds
    // would replace them.
    EXPECT_EQ(summary(sync()), "added 1 updated 0 removed 1");
    EXPECT_EQ(rows_of(db(), "SELECT id FROM blocks WHERE is_page = 0 AND page_id = "
                            "(SELECT page_id FROM files WHERE file_path LIKE '%/new.md') ORDER BY id"),
              old_ids);
    EXPECT_EQ(text("moved/new.md"), written) << "no id changes, so nothing is written back";
    EXPECT_EQ(summary(sync()), "added 0 updated 0 removed 0");
}

TEST_F(VaultSyncTest, TheNotesFolderSpeltOtherwiseChangesNothing) {
    write("a.md", k_idea);
    sync();
    const auto rows = index_rows(db());
    // Three names for one folder: with a trailing slash, through "." and by going up and down
    // again.
    for (const fs::path& spelling : {fs::path(vault().string() + "/"), vault() / ".", vault() / ".." / vault().filename()}) {
        SCOPED_TRACE(spelling.string());
        // Notes are found in the index by their path text. If the folder's spelling went into that
        // text unchanged, this run would add the notes a second time and remove the old ones.
        VaultSyncContext other = new_vault_sync_context(spelling);
        std::vector<PageToEmbed> ignored;
        auto result = sync_vault(other, db(), ignored);
        ASSERT_OK(result);
        EXPECT_EQ(summary(result.value()), "added 0 updated 0 removed 0");
        EXPECT_EQ(index_rows(db()), rows);
    }
}

TEST_F(VaultSyncTest, WalkSkipsReservedFoldersAndOtherExtensions) {
    struct Case {
        const char* path;
        bool indexed;
    };
    // The names are matched by case: "Idea.MD" is left out, while "Assets" is an ordinary folder,
    // unlike "assets". Reserved folders count at any depth, as "x/_templates" shows. The name
    // ".md" is a dot file without an extension.
    const Case cases[] = {
        {"top.md", true},          {"deep/er/note.md", true},   {"x/_templates/t.md", false},
        {".trash/gone.md", false}, {"a/.git/c.md", false},       {"assets/pic.md", false},
        {"_halvo/r.md", false},    {"Idea.MD", false},           {".md", false},
        {"notes.txt", false},      {"Assets/upper.md", true},    {"a.b.md", true},
    };
    // The whole table is written before the one sync, so the skipped files lie beside indexed ones
    // during the same walk.
    for (const auto& c : cases) write(c.path, "text\n");
    sync(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(count_of(db(), "SELECT count(*) FROM files WHERE file_path = '" + note(c.path).string() + "'"),
                  c.indexed ? 1 : 0);
    }
}

TEST_F(VaultSyncTest, ListingSortsByPathComponents) {
    for (const char* path : {"a-b.md", "a/b.md", "a/a.md", "B.md", "a.md"}) write(path, "");
    std::vector<std::string> listed;
    for (const auto& path : list_markdown_files(vault())) listed.push_back(path.lexically_relative(vault()).string());
    // Compared as plain strings, "a-b.md" and "a.md" would come before "a/a.md", since "-" and "."
    // sort below "/". By components the folder "a" is compared with "a-b.md" and comes first as
    // the shorter prefix. Capitals sort before small letters, so "B.md" leads.
    EXPECT_EQ(listed, (std::vector<std::string>{"B.md", "a/a.md", "a/b.md", "a-b.md", "a.md"}));
}

TEST_F(VaultSyncTest, WikiLinksResolveByNormalisedTitle) {
    write("my-page.md", "---\ntitle: My Page\n---\n\nText\n");
    write("source.md", "See [[my-page]], [[ MY_PAGE ]], [[Nowhere]] and ((blk_0000000000000000)) #my-page\n");
    sync(false);
    // Both wiki links reach the page titled "My Page", so case, outer spaces, "-" and "_" make no
    // difference to the match, while the stored title keeps the writer's spelling without the
    // outer spaces. The tag of the same name and the block reference stay unresolved.
    EXPECT_EQ(rows_of(db(),
                      "SELECT l.link_type, l.target_title, coalesce(f.file_path, 'NULL') FROM links l "
                      "LEFT JOIN files f ON f.page_id = l.target_block_id ORDER BY l.link_type, l.position"),
              (std::vector<std::string>{
                  "block-ref|blk_0000000000000000|NULL",
                  "tag|my-page|NULL",
                  "wiki-link|my-page|" + note("my-page.md").string(),
                  "wiki-link|MY_PAGE|" + note("my-page.md").string(),
                  "wiki-link|Nowhere|NULL",
              }));

    // A target page that appears later links a dangling link; one that goes away unlinks it.
    write("nowhere.md", "# heading\n");
    sync(false);
    // The note has no title in its front matter and its heading reads "heading", so the link can
    // only have matched through the file name.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM links WHERE target_title = 'Nowhere' AND target_block_id IS NOT NULL"), 1);
    fs::remove(note("my-page.md"));
    sync(false);
    // The link row itself stays, because its source note is still there; what it loses is its
    // target.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM links WHERE target_title = 'my-page' AND target_block_id IS NOT NULL"), 0);
    expect_healthy(database());
}

// Every way a link finds its note: in a first run into an empty index, in a full run, and when
// only the changed notes are synced, with the link written before or after its note.
TEST_F(VaultSyncTest, WikiLinksFindNotesOfEveryScriptAndThroughAHeading) {
    const auto write_notes = [&] {
        for (auto path : k_title_link_notes) write(path, title_link_note_text(path));
    };
    const auto write_index = [&] { write(k_title_link_index_note, title_link_index_text()); };
    // Wraps a change into a step that hands each regular file in the vault to the changed-notes
    // call, so files that did not change are among the paths too.
    const auto changed = [&](std::function<void()> change) {
        // The change is captured by value. The parameter is gone once this function returns, and
        // the step runs later.
        return [this, change] {
            change();
            std::set<fs::path> paths;
            for (const auto& entry : fs::recursive_directory_iterator(vault()))
                if (entry.is_regular_file()) paths.insert(entry.path());
            SyncResult result;
            auto outcome = sync_changed_notes(context(false), db(), paths, result, m_to_embed);
            ASSERT_OK(outcome);
            EXPECT_EQ(outcome.value(), ChangedNotesOutcome::Synced);
        };
    };
    // The same wrapping for a step that ends in a full run, so that a mode can mix both kinds.
    const auto full = [&](std::function<void()> change) {
        return [this, change] {
            change();
            sync(false);
        };
    };
    struct Mode {
        const char* name;
        std::vector<std::function<void()>> steps;
    };
    // With links first, the links dangle until the second step brings their notes; with notes
    // first, they resolve as they are written. The end state must be the same.
    const Mode modes[] = {
        {"first run", {full([&] { write_notes(); write_index(); })}},
        {"full runs, links first", {full(write_index), full(write_notes)}},
        {"full runs, notes first", {full(write_notes), full(write_index)}},
        {"changed notes, links first", {full(write_index), changed(write_notes)}},
        {"changed notes, notes first", {full(write_notes), changed(write_index)}},
    };
    std::set<std::string> want;
    for (const auto& c : k_title_link_cases) {
        // The target is the part before "|", trimmed: " A | b" gives "A". A link without "|" is
        // taken whole, since substr then runs to the end.
        const std::string target(trim_white_space(c.link.substr(0, c.link.find('|'))));
        want.insert(target + " -> " + (c.note.empty() ? "none" : note(c.note).string()));
    }
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        fs::remove_all(vault());
        fs::create_directories(vault());
        // Clears the index along with the folder, so that each mode starts from nothing and "first
        // run" really is one.
        ASSERT_OK(execute_statements(db(), "DELETE FROM files; DELETE FROM blocks"));
        for (const auto& step : mode.steps) step();
        const auto rows = rows_of(db(), "SELECT l.target_title || ' -> ' || coalesce(f.file_path, 'none') FROM links l "
                                        "LEFT JOIN files f ON f.page_id = l.target_block_id WHERE l.link_type = 'wiki-link'");
        EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), want);
        // The set comparison would hide a link stored twice; the equal count rules that out.
        EXPECT_EQ(rows.size(), want.size());
    }
    expect_healthy(database());
}

// The index a sync wrote, opened as the stock shell or another program opens it: with none of our
// functions. Each thing it does to the file works, and the program then serves the file as before.
TEST_F(VaultSyncTest, AnIndexOpenedWithoutOurFunctionsChecksVacuumsAndTakesWrites) {
    for (auto path : k_title_link_notes) write(path, title_link_note_text(path));
    write(k_title_link_index_note, title_link_index_text());
    sync(false);
    const auto shape = index_shape(db());
    const fs::path path = m_temp / "index.db";
    // Our own connection has to go first, so that the file is then open only through the plain
    // one.
    m_database.reset();
    {
        sqlite3* handle = nullptr;
        // Opened with SQLite's own call, so none of the program's functions are registered. A
        // trigger, index or constraint that needed one would make a statement below fail.
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        Database plain(handle, 4);
        // Foreign keys are a setting of the connection and are normally off in a new one.
        ASSERT_OK(plain.execute("PRAGMA foreign_keys=ON"));
        EXPECT_EQ(rows_of(*handle, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        // The order counts. The first updates write back the same values, the changed title is
        // restored by the last statement, and the inserted link is deleted again. The content ends
        // as it began, which is why the shape can be compared afterwards.
        for (const char* statement : {
                 "VACUUM",
                 "UPDATE blocks SET content=content WHERE is_page=1",
                 "UPDATE links SET target_title=target_title",
                 "UPDATE blocks SET content=content || '!' WHERE is_page=1 AND content='C++ Tips'",
                 "INSERT INTO links(source_block_id,target_title) SELECT id,'Nowhere' FROM blocks WHERE content='Index'",
                 "DELETE FROM links WHERE target_title='Nowhere' AND source_block_id IN "
                 "(SELECT id FROM blocks WHERE content='Index')",
                 "UPDATE blocks SET content='C++ Tips' WHERE is_page=1 AND content='C++ Tips!'",
             }) {
            SCOPED_TRACE(statement);
            EXPECT_OK(plain.execute(statement));
        }
        EXPECT_EQ(rows_of(*handle, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
    // The title changed and back lost its keys; the next open fills them and resolves the links
    // again, and a sync of the unchanged vault then finds nothing to do.
    ASSERT_OK_AND_ASSIGN(Database reopened, open_database(path, 4));
    m_database.emplace(std::move(reopened));
    // Equal to the shape from before the plain connection, so the title that went away and came
    // back has its links again.
    EXPECT_EQ(index_shape(db()), shape);
    EXPECT_EQ(summary(sync(false)), "added 0 updated 0 removed 0");
    EXPECT_EQ(index_shape(db()), shape);
    expect_healthy(database());
}

TEST_F(VaultSyncTest, DuplicateBlockIdsAcrossNotesGetFreshIds) {
    const std::string shared = "Shared paragraph <!-- id:blk_1111111111111111 -->\n";
    write("a.md", shared);
    sync();
    write("b.md", shared);
    EXPECT_EQ(summary(sync()), "added 1 updated 0 removed 0");
    EXPECT_EQ(text("a.md"), shared);
    // The note indexed first keeps the id, and the later copy is the file that gets rewritten.
    EXPECT_EQ(text("b.md").find("blk_1111111111111111"), std::string::npos);
    // One block for each note. Had the copy kept the shared id, the two notes would be fighting
    // over a single row.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM blocks WHERE is_page = 0"), 2);

    // Outside the managed layout the copy is indexed under a fresh id but left as it is.
    write("c.md", shared);
    EXPECT_EQ(summary(sync(false)), "added 1 updated 0 removed 0");
    EXPECT_EQ(text("c.md"), shared);
    // The file of c.md still shows the shared id while its row has another, so in this layout an
    // id in a file need not be the id of its row.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM blocks WHERE is_page = 0"), 3);
    expect_healthy(database());
}

TEST_F(VaultSyncTest, FailedWriteBackIndexesNothingForThatFile) {
    // A note whose path is one byte short of the system's limit (PATH_MAX, 4096 with its NUL): it
    // reads, but the path of the temporary file beside it ("….tmp" for "….md") does not fit, so
    // the write-back fails.
    fs::path folders;
    // The bytes still to fill behind the vault's path, separators included.
    size_t left = 4095 - vault().string().size();
    // A folder name of 200 bytes and its separator use up 201. The loop stops once the rest fits
    // into one separator and one file name.
    for (; left > 1 + k_max_file_name_bytes; left -= 201) folders /= std::string(200, 'd');
    // One byte goes to the separator and three to ".md". With 200 bytes left, the name gets 196
    // letters and the path comes out at exactly 4095.
    const std::string relative = (folders / (std::string(left - 1 - 3, 'i') + ".md")).string();
    ASSERT_EQ(note(relative).string().size(), 4095u);
    write(relative, k_idea);
    write("other.md", "fine\n");
    auto result = sync();
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].error, "writing back " + note(relative).string());
    // The other note is added, so a failed write-back costs one note and not the run.
    EXPECT_EQ(result.added, 1u);
    // The note keeps its old bytes, and the next check shows that no row was made either: ids that
    // are not in the file must not stand in the index.
    EXPECT_EQ(text(relative), k_idea);
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM files WHERE file_path LIKE '%iii.md'"), 0);
}

// The ids written back into a note keep its permission bits exactly, those the umask takes from a
// new file included.
TEST_F(VaultSyncTest, WriteBackKeepsTheFileMode) {
    // A umask of 022 would cut 0666 and 0664 down to 0644 in a newly made file, so a write-back
    // that merely created a new one would be caught.
    const mode_t mask = ::umask(022);
    const mode_t modes[] = {0666, 0664, 0640, 0600};
    for (mode_t mode : modes) {
        // The number is printed in decimal, so mode 0666 gives the name "mode-438.md".
        const std::string name = "mode-" + std::to_string(mode) + ".md";
        write(name, k_idea);
        // Set after the file is written, because the umask also applies when the test creates it.
        ASSERT_EQ(::chmod(note(name).c_str(), mode), 0);
    }
    const SyncResult result = sync();
    ::umask(mask);
    EXPECT_EQ(summary(result), "added 4 updated 0 removed 0");
    for (mode_t mode : modes) {
        const std::string name = "mode-" + std::to_string(mode) + ".md";
        SCOPED_TRACE(name);
        // Proves that the note was rewritten; an untouched file would pass the mode check below
        // without testing anything.
        EXPECT_NE(text(name).find("<!-- id:"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(note(name).c_str(), &st), 0);
        // The mask keeps the set-id and sticky bits as well as the nine permission bits, so an
        // extra bit would fail too.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// As an ordinary user, for whom a file's own permissions count: a note we may not write (read-only,
// or another user's in our folder) keeps its bytes, is listed among the run's errors, and is
// indexed from the text as read, so the next run finds it unchanged.
TEST_F(VaultSyncTest, ReadOnlyNotesAreIndexedAndLeftAsTheyAre) {
    struct Case {
        const char* name;
        mode_t mode;
        bool theirs;  // owned by root in the ordinary user's folder
        bool refused;
    };
    const Case cases[] = {
        {"ours-read-only.md", 0444, false, true},
        {"theirs.md", 0644, true, true},
        {"writable.md", 0644, false, false},
    };
    // Points into the table above, which outlives it. The case of another user's file is left out
    // where the test may not change a file's owner.
    std::vector<const Case*> used;
    for (const auto& c : cases)
        if (!c.theirs || can_give_files_away()) used.push_back(&c);
    for (const Case* c : used) write(c->name, k_idea);
    // The order is fixed: the whole folder goes to the ordinary user first, and only then does one
    // note go to root, or the handover would take it back.
    hand_to_ordinary_user(m_temp.path());
    for (const Case* c : used) {
        if (c->theirs) {
            ASSERT_EQ(::chown(note(c->name).c_str(), 0, 0), 0);
        }
        ASSERT_EQ(::chmod(note(c->name).c_str(), c->mode), 0);
    }
    // The temporary folder may lie where that user cannot go, and then the run would fail for a
    // reason that has nothing to do with the notes.
    if (!ordinary_user_can_write(vault())) GTEST_SKIP() << "the ordinary user cannot reach " << vault();

    auto answer = run_as_ordinary_user([&] {
        // Opens the index inside the callback, so that the files are opened with the ordinary
        // user's rights.
        auto opened = open_database(m_temp / "index.db", 4);
        if (!opened.ok()) return "opening: " + opened.error().to_string();
        Database database(std::move(opened).release_value());
        std::vector<PageToEmbed> to_embed;
        auto result = sync_vault(context(true), *database.handle(), to_embed);
        return result.ok() ? summary(result.value()) : result.error().to_string();
    });
    ASSERT_TRUE(answer.has_value());
    // A refused note counts as added and is listed as an error as well. With all three cases in
    // use the text starts with "added 3" and two read-only errors follow.
    std::string want = "added " + std::to_string(used.size()) + " updated 0 removed 0";
    for (const Case* c : used)
        if (c->refused) want += "; " + note(c->name).string() + ": " + note(c->name).string() + " is read-only";
    EXPECT_EQ(*answer, want);
    for (const Case* c : used) {
        SCOPED_TRACE(c->name);
        // Works in both directions: a refused note must be unchanged, and the writable one must
        // have received its ids.
        EXPECT_EQ(text(c->name) == k_idea, c->refused);
        struct stat st {};
        ASSERT_EQ(::stat(note(c->name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c->mode);
        EXPECT_EQ(st.st_uid, c->theirs ? 0 : ordinary_uid());
        EXPECT_EQ(count_of(db(), "SELECT count(*) FROM files WHERE file_path = '" + note(c->name).string() + "'"), 1);
    }
    // This run is made by the test's own user, who may be able to write those notes. It still
    // finds them unchanged, because the index holds the text as it was read.
    EXPECT_EQ(summary(sync()), "added 0 updated 0 removed 0");
}

TEST_F(VaultSyncTest, DatabaseFailureInOneNoteKeepsItsOldRowsAndTheOtherNotes) {
    write("a.md", "# A\n\nfirst\n");
    write("b.md", "# B\n\nfirst\n");
    write("c.md", "# C\n\nfirst\n");
    sync(false);
    const auto b_rows = rows_of(db(), "SELECT b.id, b.content FROM blocks b JOIN files f ON f.page_id = b.page_id "
                                      "WHERE f.file_path LIKE '%/b.md' ORDER BY b.id");
    // A temporary trigger exists only on this connection. It refuses one particular block, and its
    // message becomes the note's error text.
    ASSERT_OK(database().execute("CREATE TEMP TRIGGER poison BEFORE INSERT ON blocks WHEN new.content = 'poison' "
                                 "BEGIN SELECT RAISE(ABORT, 'poisoned block'); END"));
    write("a.md", "# A\n\nsecond\n");
    // The refused block comes after an accepted one, so the note fails when part of it may already
    // be written.
    write("b.md", "# B\n\nsecond\n\npoison\n");
    write("c.md", "# C\n\nsecond\n");
    EXPECT_EQ(summary(sync(false)), "added 0 updated 2 removed 0; " + note("b.md").string() + ": poisoned block");
    // Ids and contents are both compared, so old rows deleted and written anew under other ids
    // would be noticed.
    EXPECT_EQ(rows_of(db(), "SELECT b.id, b.content FROM blocks b JOIN files f ON f.page_id = b.page_id "
                            "WHERE f.file_path LIKE '%/b.md' ORDER BY b.id"),
              b_rows);
    // The two are from a.md and c.md; the "second" of b.md must have been taken back together with
    // the block that failed.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM blocks WHERE content = 'second'"), 2);
    expect_healthy(database());
}

// A first sync into an empty index writes each batch's full-text rows at the batch's end; the
// index must come out as the trigger would have made it, with a failed note left out.
TEST_F(VaultSyncTest, FirstSyncKeepsFullTextInStepAndTheTriggerInPlace) {
    const std::string trigger_sql = "SELECT sql FROM sqlite_master WHERE name = 'blocks_ai'";
    // The trigger's text is kept to compare after the run, in case it is removed for a while and
    // put back differently.
    const auto trigger = rows_of(db(), trigger_sql);
    ASSERT_EQ(trigger.size(), 1u);
    // Note 2 gets the refused block, so notes that succeed stand before and after it in the walk.
    for (int n = 0; n < 6; ++n)
        write("n" + std::to_string(n) + ".md", "# Note " + std::to_string(n) + "\n\nfirst words\n" + (n == 2 ? "\npoison\n" : ""));
    ASSERT_OK(database().execute("CREATE TEMP TRIGGER poison BEFORE INSERT ON blocks WHEN new.content = 'poison' "
                                 "BEGIN SELECT RAISE(ABORT, 'poisoned block'); END"));
    EXPECT_EQ(summary(sync(false)), "added 5 updated 0 removed 0; " + note("n2.md").string() + ": poisoned block");
    expect_healthy(database());
    EXPECT_EQ(rows_of(db(), trigger_sql), trigger);
    // Five and not six: the words of the failed note must not be in the full-text index, although
    // they come before its refused block.
    EXPECT_EQ(fts_hits(db(), "first").size(), 5u);
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM blocks WHERE content = 'poison'"), 0);

    // Later runs go through the trigger again.
    ASSERT_OK(database().execute("DROP TRIGGER temp.poison"));
    write("n1.md", "# Note 1\n\nsecond words\n");
    // The note that failed earlier has no row and therefore counts as added now, beside the edited
    // one.
    EXPECT_EQ(summary(sync(false)), "added 1 updated 1 removed 0");
    expect_healthy(database());
    EXPECT_EQ(fts_hits(db(), "second").size(), 1u);
    // Still five: note 1 lost the word and note 2, indexed at last, brought it.
    EXPECT_EQ(fts_hits(db(), "first").size(), 5u);
}

TEST_F(VaultSyncTest, WriteBackKeepsPermissionBits) {
    write("private.md", k_idea);
    fs::permissions(note("private.md"), fs::perms::owner_read | fs::perms::owner_write);
    sync();
    // The bytes must have changed, or the permission check would only be looking at a file left
    // alone.
    EXPECT_NE(text("private.md"), k_idea);
    EXPECT_EQ(fs::status(note("private.md")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// An index that holds a note under the page id its old path gave, as a save that renamed it leaves
// it: a new note at that path, however it reaches the index, takes an id of its own, and each
// note keeps its id at later runs; a rebuild derives both from their paths again.
TEST_F(VaultSyncTest, ANewNoteAtARenamedNotesOldPathGetsAnIdOfItsOwn) {
    struct Case {
        const char* name;
        std::function<SyncResult()> index_new_note;
    };
    // Three ways in for the new note: a walk of the whole folder, the paths the watcher reports,
    // and a call for a single file.
    const Case cases[] = {
        {"a full run", [&] { return sync(false); }},
        {"the watcher's run",
         [&] {
             SyncResult result;
             EXPECT_OK(sync_changed_notes(context(false), db(), {note("meeting.md")}, result, m_to_embed));
             return result;
         }},
        {"one file's re-index",
         [&] {
             SyncResult result;
             EXPECT_OK(sync_file(context(false), db(), note("meeting.md"), result, false, std::nullopt, m_to_embed));
             return result;
         }},
    };
    const std::string page_of = "SELECT page_id FROM files WHERE file_path=";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(vault());
        (void)execute_statements(db(), "DELETE FROM files; DELETE FROM blocks WHERE is_page = 1");
        write("meeting.md", "# Meeting\n\nOld words.\n");
        write("links.md", "See [[Meeting Notes]].\n");
        EXPECT_EQ(summary(sync(false)), "added 2 updated 0 removed 0");
        // The id given while the note stood at its first path. It stays with the note through the
        // rename, so that path can no longer yield the same id for another note.
        const std::string kept = rows_of(db(), page_of + "'" + note("meeting.md").string() + "'").at(0);
        // The rename as a save does it: the file moves and is re-indexed under its page id.
        fs::rename(note("meeting.md"), note("meeting-notes.md"));
        write("meeting-notes.md", "# Meeting Notes\n\nOld words.\n");
        SyncResult renamed;
        // Passing the old id is what makes this a rename; without it the note would be a new page
        // and links stored against the old id would lose it.
        ASSERT_OK(sync_file(context(false), db(), note("meeting-notes.md"), renamed, true, kept, m_to_embed));
        ASSERT_OK(resolve_dangling_links(db()));

        write("meeting.md", "# Meeting\n\nNew words.\n");
        EXPECT_EQ(summary(c.index_new_note()), "added 1 updated 0 removed 0");
        const auto ids = rows_of(db(), "SELECT file_path, page_id FROM files ORDER BY file_path");
        const std::string fresh = rows_of(db(), page_of + "'" + note("meeting.md").string() + "'").at(0);
        // Two notes under one page id would share rows, and indexing one would wipe out the other.
        EXPECT_NE(fresh, kept);
        EXPECT_EQ(rows_of(db(), page_of + "'" + note("meeting-notes.md").string() + "'").at(0), kept);
        // The link goes on pointing at the renamed note, and the note now at the old path does not
        // draw it away.
        EXPECT_EQ(rows_of(db(), "SELECT target_block_id FROM links WHERE target_title='Meeting Notes'"),
                  std::vector<std::string>{kept});
        EXPECT_EQ(fts_hits(db(), "new"), std::vector<std::string>{note("meeting.md").string() + "|1|New words."});

        EXPECT_EQ(summary(sync(false)), "added 0 updated 0 removed 0");
        write("meeting.md", "# Meeting\n\nNew words, edited.\n");
        write("meeting-notes.md", "# Meeting Notes\n\nOld words, edited.\n");
        // Both notes are edited, so both are indexed again. The comparison with the earlier ids
        // shows that neither swaps its id or gets a new one.
        EXPECT_EQ(summary(sync(false)), "added 0 updated 2 removed 0");
        EXPECT_EQ(rows_of(db(), "SELECT file_path, page_id FROM files ORDER BY file_path"), ids);

        // Three, because links.md is counted beside the two meeting notes.
        EXPECT_EQ(summary(reindex(false)), "added 3 updated 0 removed 0");
        expect_healthy(database());
    }
}

TEST_F(VaultSyncTest, ReindexRebuildsFromFiles) {
    write("one.md", k_idea);
    write("two.md", "Two\n");
    write("three/three.md", "- item\n  - child\n");
    sync();
    // The sync above has written these ids into the files, so a rebuild can read them back; the
    // next check relies on it.
    const auto block_ids = rows_of(db(), "SELECT id FROM blocks WHERE is_page = 0 ORDER BY id");
    const auto page_ids = rows_of(db(), "SELECT page_id FROM files ORDER BY file_path");
    const auto shape = index_shape(db());

    EXPECT_EQ(summary(reindex()), "added 3 updated 0 removed 0");
    EXPECT_EQ(rows_of(db(), "SELECT id FROM blocks WHERE is_page = 0 ORDER BY id"), block_ids);
    auto new_page_ids = rows_of(db(), "SELECT page_id FROM files ORDER BY file_path");
    // A page's id is not in its file, and the rebuild gives each page another one than before.
    for (size_t i = 0; i < page_ids.size(); ++i) EXPECT_NE(new_page_ids.at(i), page_ids[i]);
    // The shape is equal although the page ids differ, so it is the right measure for comparing a
    // sync with a rebuild.
    EXPECT_EQ(index_shape(db()), shape);
    expect_healthy(database());
}

TEST_F(VaultSyncTest, SyncFileAndRemoveFileServeSingleNoteCallers) {
    write("a.md", k_idea);
    SyncResult result;
    // With false and no page id the call counts as an addition; the next one, with true and the
    // known id, counts as an update and keeps that id.
    ASSERT_OK(sync_file(context(true), db(), note("a.md"), result, false, std::nullopt, m_to_embed));
    EXPECT_EQ(summary(result), "added 1 updated 0 removed 0");
    const auto page_id = rows_of(db(), "SELECT page_id FROM files").at(0);
    ASSERT_OK(sync_file(context(true), db(), note("a.md"), result, true, page_id, m_to_embed));
    // The result is not reset between calls but added to, which is why the first addition shows
    // here as well.
    EXPECT_EQ(summary(result), "added 1 updated 1 removed 0");
    EXPECT_EQ(rows_of(db(), "SELECT page_id FROM files"), std::vector<std::string>{page_id});

    // A missing file comes back as the call's own error, whereas a full run lists such things
    // among its result's errors.
    auto missing = sync_file(context(true), db(), note("none.md"), result, false, std::nullopt, m_to_embed);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "reading " + note("none.md").string());

    // Removing a path that is not in the index succeeds and does nothing.
    ASSERT_OK(remove_file_from_index(db(), note("none.md").string()));
    ASSERT_OK(remove_file_from_index(db(), note("a.md").string()));
    // Counts page rows too, so nothing of the note is left behind.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM blocks"), 0);
    expect_healthy(database());
}

// The watcher's path: only the notes it saw change are looked at, and the index must end as a full
// synchronisation of the whole vault would leave it.
TEST_F(VaultSyncTest, ChangedNotesAloneEndAsAFullSyncWould) {
    for (bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "managed" : "preserved");
        fs::remove_all(vault());
        write("a.md", "# A\n\nSee [[B]] and [[Cee]].\n\n- item\n");
        write("b.md", "# B\n\nBack to [[A]].\n");
        (void)execute_statements(db(), "DELETE FROM files; DELETE FROM blocks WHERE is_page = 1");
        // The steps below need a synced index to start from. At this point [[Cee]] dangles, and
        // the first step brings its page.
        sync(managed);

        struct Step {
            const char* name;
            std::function<void()> change;
            std::vector<std::string> paths;
            ChangedNotesOutcome want;
            const char* want_summary;
        };
        // The steps build on each other and cannot be reordered. For instance, d.md takes the
        // title "b" while sub/b.md still holds it, inherits the links when that note is deleted,
        // and gives them up when it is retitled.
        const Step steps[] = {
            {"a new note a link waited for", [&] { write("c.md", "---\ntitle: Cee\n---\n\nNew [[A]].\n"); }, {"c.md"},
             ChangedNotesOutcome::Synced, "added 1 updated 0 removed 0"},
            {"an edit", [&] { write("a.md", text("a.md") + "\nMore [[Nobody]].\n"); }, {"a.md"},
             ChangedNotesOutcome::Synced, "added 0 updated 1 removed 0"},
            {"the write-back's own event", [] {}, {"a.md", "c.md"}, ChangedNotesOutcome::Unchanged,
             "added 0 updated 0 removed 0"},
            {"a rename into a new folder", [&] {
                 // The watcher reports a rename as two paths, and both are passed on: the one that
                 // vanished and the one that appeared.
                 fs::create_directories(note("sub"));
                 fs::rename(note("b.md"), note("sub/b.md"));
             }, {"b.md", "sub/b.md"}, ChangedNotesOutcome::Synced, "added 1 updated 0 removed 1"},
            {"a deletion the links lose", [&] { fs::remove(note("c.md")); }, {"c.md"}, ChangedNotesOutcome::Synced,
             "added 0 updated 0 removed 1"},
            {"a second page of a linked title", [&] { write("d.md", "---\ntitle: b\n---\n\nAnother B.\n"); },
             {"d.md"}, ChangedNotesOutcome::Synced, "added 1 updated 0 removed 0"},
            {"the linked page goes and its links find the other", [&] { fs::remove(note("sub/b.md")); },
             {"sub/b.md"}, ChangedNotesOutcome::Synced, "added 0 updated 0 removed 1"},
            {"a retitled page gives its links up", [&] { write("d.md", "---\ntitle: Dee\n---\n\nNo longer B.\n"); },
             {"d.md"}, ChangedNotesOutcome::Synced, "added 0 updated 1 removed 0"},
            {"a path never indexed and gone", [] {}, {"ghost.md"}, ChangedNotesOutcome::Unchanged,
             "added 0 updated 0 removed 0"},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            step.change();
            std::set<fs::path> paths;
            // Spelt as the watcher's root may spell the vault.
            for (const auto& path : step.paths) paths.insert(fs::path(vault().string() + "/") / path);
            SyncResult result;
            auto outcome = sync_changed_notes(context(managed), db(), paths, result, m_to_embed);
            ASSERT_OK(outcome);
            EXPECT_EQ(outcome.value(), step.want);
            EXPECT_EQ(summary(result), step.want_summary);

            // Taken before the full run and the rebuild, which act as the judges of what the
            // changed-notes call left.
            const auto rows = index_rows(db());
            const auto shape = index_shape(db());
            const auto files = files_on_disk();
            // Counts of zero with equal rows and files mean that the narrow run missed nothing a
            // walk of the vault would find.
            EXPECT_EQ(summary(sync(managed)), "added 0 updated 0 removed 0") << "a full run finds nothing left to do";
            EXPECT_EQ(index_rows(db()), rows);
            EXPECT_EQ(files_on_disk(), files);
            (void)reindex(managed);
            // The rebuilt index is what the next step works on, so the narrow run is also tried on
            // indexes that a rebuild made.
            EXPECT_EQ(index_shape(db()), shape) << "links resolve as a rebuild resolves them";
        }
        expect_healthy(database());
    }
}

TEST_F(VaultSyncTest, ChangedNotesThePathsCannotSettleAskForAFullSync) {
    write("a.md", "# A\n");
    write("assets/skipped.md", "# Skipped\n");
    write("real/inside.md", "# Inside\n");
    // Gives inside.md a second path through a folder link, which a reported path alone does not
    // reveal.
    fs::create_directory_symlink(note("real"), note("linked"));
    fs::create_directories(note("folder.md"));
    // The name holds U+FFFD itself, so it looks the same as a name whose undecodable bytes were
    // replaced by that character. Which file owns the row can only be settled by seeing them all.
    write("b\xef\xbf\xbd.md", "# B\n");
    sync();
    const auto rows = index_rows(db());
    // Between them the paths lie in a skipped folder, outside the vault, under an ambiguous name,
    // on a folder named like a note, behind a folder link, and outside again once ".." is worked
    // out.
    for (const fs::path& path : {note("assets/skipped.md"), m_temp / "outside.md", note("b\xef\xbf\xbd.md"),
                                note("folder.md"), note("linked/inside.md"), note("../vault/../elsewhere/x.md")}) {
        SCOPED_TRACE(path.string());
        write("a.md", text("a.md") + "\nchanged\n");  // would be indexed if the run went ahead
        SyncResult result;
        // The edited a.md goes along with the doubtful path. One path that cannot be settled must
        // stop the whole call before a.md is indexed.
        auto outcome = sync_changed_notes(context(true), db(), {note("a.md"), path}, result, m_to_embed);
        ASSERT_OK(outcome);
        EXPECT_EQ(outcome.value(), ChangedNotesOutcome::NeedsFullSync);
        EXPECT_EQ(summary(result), "added 0 updated 0 removed 0");
        // The edits to a.md pile up over the loop while the rows stay those of the first sync, so
        // one snapshot serves for each path.
        EXPECT_EQ(index_rows(db()), rows) << "nothing written";
    }
}

}  // namespace
}  // namespace halvo::testing
