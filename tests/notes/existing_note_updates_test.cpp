// Every writer that updates an existing note (the editor's save, the note writer, AI answers, daily
// appends, task archiving) on notes as other editors wrote them, on a real vault and index database.
#include <functional>

#include <gtest/gtest.h>

#include "index/sqlite_connection.h"
#include "notes/ai_run_notes.h"
#include "notes/daily_notes.h"
#include "notes/note_saving.h"
#include "notes/note_writer.h"
#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"
#include "tasks/task_archive.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Runs each way of updating an existing note against files with awkward bytes (CRLF or lone CR
// endings, a byte-order mark, unreadable or aliased front matter) and compares the resulting file
// byte for byte. The constructor fixes the layout, the clock and one finished AI run, which the
// cases share; the helpers save, update and answer wrap three writers so that they fit one Writer
// signature. The three tests are tables of cases run by a loop. A case empties the vault, writes
// its file, syncs so that the index gives the note a page id, and only then calls the writer with
// that id. The vault and the database are shared by the cases of a test, so clear() must come
// before the next file is written.
class ExistingNoteUpdatesTest : public NotesFixture {
protected:
    ExistingNoteUpdatesTest() {
        // Preserved layout: no id comments, so files compare byte for byte.
        write(".obsidian/app.json", "{}");
        // 2024-05-17 12:00 UTC: the same day in every zone between UTC-11 and UTC+11.
        set_notes_clock([] { return std::chrono::system_clock::from_time_t(1715947200); });
        // The run below carries this session's id, so the session goes in first. clear() removes
        // only vault files, so both rows stay for all the cases of a test.
        exec("INSERT INTO ai_sessions(halvo_session_id, provider_kind) VALUES ('s1','openai-api')");
        // The "\n" is a real line feed inside the stored answer, and nothing follows "Answer two."
        // The expected files depend on both: in a CRLF note the answer becomes "Answer
        // one.\r\nAnswer two." and the file ends there without a line ending.
        exec("INSERT INTO ai_runs(run_id, halvo_session_id, provider_kind, status, assistant_response) "
             "VALUES ('run','s1','openai-api','completed','Answer one.\nAnswer two.')");
    }
    // The clock is set through a free function, not held by the fixture, so without this the fixed
    // day would carry over into later tests of the same process.
    ~ExistingNoteUpdatesTest() override { set_notes_clock(nullptr); }

    // A void method of its own because GoogleTest does not allow fatal assertions in a
    // constructor. A failure here ends only this call: the constructor still goes on to its next
    // statement.
    void exec(const std::string& sql) {
        auto statement = prepare_statement(db(), sql);
        // Must be fatal: the next line dereferences the statement, which does not exist when
        // preparing failed.
        ASSERT_OK(statement);
        // One step runs an INSERT to its end, as it returns no rows; the SQL given here must
        // therefore be a single statement.
        ASSERT_OK(statement->step());
    }
    // Empties the vault but for the layout marker.
    void clear() {
        // Walks the top level only; remove_all takes folders such as People with all they hold.
        // The marker folder is spared because only the constructor writes it, once per test.
        for (const auto& entry : fs::directory_iterator(vault()))
            if (entry.path().filename() != ".obsidian") fs::remove_all(entry.path());
        // Lets the index see the vault empty before the next file arrives. Budget.md is used by
        // two cases in a row; without this sync the second would look like a change to the first
        // one's note, not a new note.
        sync();
    }
    // The editor's save of what it loaded, with these changes (an empty title: the one it showed).
    Result<void> save(const std::string& page_id, const std::string& title, const std::string& body,
                      std::optional<std::string> type = std::nullopt,
                      std::optional<std::vector<std::string>> tags = std::nullopt) {
        // Loads afresh on each call, so the content hash passed below belongs to the bytes now on
        // disk. That is what lets a test save the same note several times in a row.
        const NotePage loaded = TRY(load_note_page(*m_state, page_id));
        // An absent type or tags means the loaded value is sent back, that is, no edit. A value
        // that is present goes through as it is, even a blank one: " " reaches the writer as " ",
        // which one of the cases relies on.
        TRY(save_note_source(*m_state, {page_id, title.empty() ? loaded.title : title, type ? type : loaded.pageType, tags ? tags : loaded.tags, body,
                                        loaded.contentHash, false}));
        // Drops what the writer returned, so that save fits Writer; a failure has already left
        // through TRY with its error.
        return {};
    }
    Result<void> update(const std::string& page_id, const std::string& title, const std::string& body,
                        std::optional<std::vector<std::string>> tags = std::nullopt) {
        NoteWrite w;
        w.title = title;
        w.body = body;
        w.page_id = page_id;
        // Appending is fixed here, so cases using this helper expect the old body to stay: "Met."
        // is followed by a blank line and then "Added."
        w.append = true;
        // Left unset when the caller gives no tags, so such a case asks for no tag change at all,
        // which differs from asking for an empty list.
        w.tags = std::move(tags);
        TRY(write_note_file(*m_state, w));
        return {};
    }
    // Takes the whole input, so a case names only the fields it is about. Designated initializers
    // must follow the order in which the fields are declared: runId, title, pageType, pageId, then
    // replaceBody or reviewedBody.
    Result<void> answer(SaveAiRunToNoteInput input) {
        TRY(save_ai_run_to_note(*m_state, input));
        return {};
    }
};

using Writer = std::function<Result<void>(const std::string& page_id)>;

// An unchanged title keeps the file name, whatever the title came from; the file's line ending
// and byte-order mark stay; only a changed title moves the file.
TEST_F(ExistingNoteUpdatesTest, KeepTheNameLineEndingAndMark) {
    // A case has two paths because a changed title moves the file: path is where the note is
    // written, want_path where it must be afterwards. The two are equal when the title stays.
    struct Case {
        const char* name;
        const char* path;
        const char* file;
        Writer writer;
        const char* want_path;
        const char* want_file;
    };
    // Take care when adding a text after a byte-order mark: a hex escape takes in every hex digit
    // that follows, so "\xBFTall" works but "\xBFAdded" would not, as "Added" starts with hex
    // digits. Split the literal in two there.
    const Case cases[] = {
        {"AI answer appended, title from the file name, CRLF", "My Note.md", "# My Note\r\n\r\nline one\r\n",
         [this](auto& id) { return answer({.runId = "run", .title = "My Note", .pageId = id}); }, "My Note.md",
         "---\r\ntitle: My Note\r\n---\r\n\r\n# My Note\r\n\r\nline one\r\n\r\nAnswer one.\r\nAnswer two."},
        {"AI answer replacing, title from the file name, byte-order mark", "Birds/Crane.md", "\xEF\xBB\xBFTall.\n",
         [this](auto& id) {
             // With replaceBody the old "Tall." goes instead of staying above the answer. The mark
             // is not part of the body: it must still be the first thing in the file, now ahead of
             // the added front matter.
             return answer({.runId = "run", .title = "Crane", .pageId = id, .replaceBody = true});
         },
         "Birds/Crane.md", "\xEF\xBB\xBF---\ntitle: Crane\n---\n\nAnswer one.\nAnswer two."},
        {"AI answer with a new title moves the file", "My Note.md", "line one\r\n",
         [this](auto& id) { return answer({.runId = "run", .title = "Other", .pageId = id}); }, "other.md",
         "---\r\ntitle: Other\r\n---\r\n\r\nline one\r\n\r\nAnswer one.\r\nAnswer two."},
        {"note writer, front matter without a title, CRLF", "People/Alice Baker.md",
         "---\r\ntags: [friend]\r\n---\r\n\r\nMet.\r\n",
         [this](auto& id) { return update(id, "Alice Baker", "Added.\nTwo.\n"); }, "People/Alice Baker.md",
         "---\r\ntags: [friend]\r\ntitle: Alice Baker\r\n---\r\n\r\nMet.\r\n\r\nAdded.\r\nTwo."},
        {"note writer, front-matter title, byte-order mark and CRLF", "People/bob.md",
         "\xEF\xBB\xBF---\r\ntitle: Bob\r\n---\r\n\r\nMet.\r\n",
         [this](auto& id) { return update(id, "Bob", "Added.\r\nTwo."); }, "People/bob.md",
         "\xEF\xBB\xBF---\r\ntitle: Bob\r\n---\r\n\r\nMet.\r\n\r\nAdded.\r\nTwo."},
        {"editor save, title from the file name, CRLF", "Stork.md", "Long legs.\r\n",
         [this](auto& id) { return save(id, "Stork", "Long legs.\nRed bill.\n"); }, "Stork.md",
         "---\r\ntitle: Stork\r\n---\r\n\r\nLong legs.\r\nRed bill.\r\n"},
        {"editor save of a CRLF body with a CR before a CRLF", "Budget.md", "Budget approved.\r\r\nNext.\r\n",
         [this](auto& id) { return save(id, "Budget", "Budget approved.\r\r\nNext steps.\r\n"); }, "Budget.md",
         "---\r\ntitle: Budget\r\n---\r\n\r\nBudget approved.\r\r\nNext steps.\r\n"},
        {"AI answer reviewed into a CRLF note, a CR before a CRLF", "Budget.md", "Old.\r\n",
         [this](auto& id) {
             // The reviewed text takes the place of both the stored answer and the old body,
             // without replaceBody: "Old." is gone from the expected file. The line ending after
             // "Next." is dropped, while the extra "\r" before the first CRLF stays.
             return answer({.runId = "run", .title = "Budget", .pageId = id,
                            .reviewedBody = "Budget approved.\r\r\nNext.\r\n"});
         },
         "Budget.md", "---\r\ntitle: Budget\r\n---\r\n\r\nBudget approved.\r\r\nNext."},
        {"editor save adding a tag, a lone CR within an LF value", "n.md", "---\ntitle: T6\nnote: a\rb\n---\n\nbody\n",
         [this](auto& id) { return save(id, "", "body\n", std::nullopt, std::vector<std::string>{"zz"}); }, "n.md",
         "---\ntitle: T6\nnote: a\rb\ntags:\n  - zz\n---\n\nbody\n"},
        {"note writer adding a tag, a lone CR within a CRLF value", "People/Carol.md",
         "---\r\ntitle: Carol\r\nnote: a\rb\r\n---\r\n\r\nMet.\r\n",
         [this](auto& id) { return update(id, "Carol", "Added.", std::vector<std::string>{"friend"}); }, "People/Carol.md",
         "---\r\ntitle: Carol\r\nnote: a\rb\r\ntags:\r\n  - friend\r\n---\r\n\r\nMet.\r\n\r\nAdded."},
        {"daily append, CRLF", "2024-05-17.md", "---\r\ntitle: 2024-05-17\r\ntype: daily-note\r\n---\r\n\r\n## Journal\r\n",
         [this](auto&) { return daily_append(*m_state, "entry\none"); }, "2024-05-17.md",
         "---\r\ntitle: 2024-05-17\r\ntype: daily-note\r\n---\r\n\r\n## Journal\r\n\r\nentry\r\none\r\n"},
        {"daily append, byte-order mark", "2024-05-17.md", "\xEF\xBB\xBF# 2024-05-17\n",
         [this](auto&) { return daily_append(*m_state, "entry"); }, "2024-05-17.md",
         "\xEF\xBB\xBF# 2024-05-17\n\nentry\n"},
        {"task archive into a CRLF archive", "done.md", "# Done\r\n\r\n## 2024-05-01\r\n\r\n- [x] old\r\n",
         [this](auto&) -> Result<void> {
             // A case describes one file, here the archive, so the task list it is filled from is
             // written by the writer itself. The page id goes unused, since archive_tasks takes
             // none.
             write("tasks.md", "- [x] finished\n- [ ] open\n");
             // The finished task carries no date, and the heading expected above it, "##
             // 2024-05-17", is the day of the fixed clock. The older section must stay above the
             // new one.
             TRY(archive_tasks(*m_state, ArchiveRule::AllCompleted));
             return {};
         },
         "done.md", "# Done\r\n\r\n## 2024-05-01\r\n\r\n- [x] old\r\n\r\n## 2024-05-17\r\n\r\n- [x] finished\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        write(c.path, c.file);
        sync();
        const std::string id = page_id_of(c.path);
        // Stops here when the file was not indexed, since the writers would otherwise be called
        // with an empty page id.
        ASSERT_FALSE(id.empty());
        ASSERT_OK(c.writer(id));
        // Looked up without another sync, so the writer itself must have left the index pointing
        // at the right path. After a move from My Note.md to other.md the note must still have its
        // old id.
        EXPECT_EQ(page_id_of(c.want_path), id);
        // Comparing through a string_view compares the characters; two plain char pointers would
        // compare addresses.
        if (std::string_view(c.want_path) != c.path) {
            // A move must not leave a copy behind under the old name.
            EXPECT_FALSE(fs::exists(note(c.path)));
        }
        EXPECT_EQ(text(c.want_path), c.want_file);
    }
}

// The same write done three times: an unchanged save settles after the first (which may add the
// title), and each append adds only its text. The front matter written in the file's line ending is
// found again, whatever that ending; a stray "\r" in an LF file stays text.
TEST_F(ExistingNoteUpdatesTest, RepeatedWritesSettleInTheFilesLineEnding) {
    const Writer unchanged_save = [this](auto& id) -> Result<void> {
        // Loaded here only for its body, which goes back untouched; save loads the note again for
        // the title, type, tags and hash.
        const NotePage loaded = TRY(load_note_page(*m_state, id));
        return save(id, "", loaded.body);
    };
    // "Mac" is also the title an unchanged save writes for mac.md, so giving it is no change of
    // title and the file stays where the loop reads it.
    const Writer ai_append = [this](auto& id) { return answer({.runId = "run", .title = "Mac", .pageId = id}); };
    struct Case {
        const char* name;
        const char* file;
        Writer writer;
        bool settles;           // the writes after the first leave the bytes as they are
        const char* want_file;  // after the third write
    };
    // The gap before an answer depends on how the body ends. "Body\r" needs one more "\r" for a
    // blank line, while the next answer follows "Answer two." without an ending and needs two;
    // both show as "\r\r" in the expected text.
    const Case cases[] = {
        {"CR front matter, saved", "---\rtitle: Mac\r---\rBody\r", unchanged_save, true, "---\rtitle: Mac\r---\rBody\r"},
        {"CR without front matter, saved", "Body\rmore\r", unchanged_save, true, "---\rtitle: Mac\r---\r\rBody\rmore\r"},
        {"CR front matter, AI answers appended", "---\rtitle: Mac\r---\rBody\r", ai_append, false,
         "---\rtitle: Mac\r---\rBody\r\rAnswer one.\rAnswer two.\r\rAnswer one.\rAnswer two.\r\rAnswer one.\rAnswer two."},
        {"LF with a stray CR, saved", "Meeting\rnotes\nline two\n", unchanged_save, true,
         "---\ntitle: Mac\n---\n\nMeeting\rnotes\nline two\n"},
        {"LF with a stray CR, AI answer appended", "Meeting\rnotes\n", ai_append, false,
         "---\ntitle: Mac\n---\n\nMeeting\rnotes\n\nAnswer one.\nAnswer two.\n\nAnswer one.\nAnswer two.\n\nAnswer "
         "one.\nAnswer two."},
        {"CRLF with a CR before a CRLF, saved", "---\r\ntitle: Mac\r\n---\r\n\r\nBudget approved.\r\r\nNext.\r\n",
         unchanged_save, true, "---\r\ntitle: Mac\r\n---\r\n\r\nBudget approved.\r\r\nNext.\r\n"},
        {"LF with one CRLF line, saved", "---\ntitle: Mac\n---\n\nfirst\r\nsecond\n", unchanged_save, true,
         "---\ntitle: Mac\n---\n\nfirst\r\nsecond\n"},
        {"CRLF with one LF line, saved", "---\r\ntitle: Mac\r\n---\r\n\r\nfirst\nsecond\r\n", unchanged_save, true,
         "---\r\ntitle: Mac\r\n---\r\n\r\nfirst\nsecond\r\n"},
        {"CRLF, byte-order mark and front matter, saved",
         "\xEF\xBB\xBF---\r\ntitle: Mac\r\ntags: [a]\r\n---\r\n\r\nBody\r\n", unchanged_save, true,
         "\xEF\xBB\xBF---\r\ntitle: Mac\r\ntags: [a]\r\n---\r\n\r\nBody\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        write("mac.md", c.file);
        sync();
        const std::string id = page_id_of("mac.md");
        ASSERT_FALSE(id.empty());
        ASSERT_OK(c.writer(id));
        // Kept because the next two writes overwrite the file, and the check for settling needs
        // the bytes as the first one left them.
        const std::string first = text("mac.md");
        ASSERT_OK(c.writer(id));
        ASSERT_OK(c.writer(id));
        EXPECT_EQ(text("mac.md"), c.want_file);
        // The check above sees only the third write, so a file that was still changing on the
        // second would pass it. Appending cases are left out, as their file grows with each write.
        if (c.settles) {
            EXPECT_EQ(first, c.want_file) << "a write after the first changed the file";
        }
    }
}

// A front matter that cannot be read, or that could take the edit only by being written afresh,
// is kept byte for byte, so an edit of its title, type or tags is refused and nothing is written;
// a body edit goes through. A flow mapping takes the edit in its own bytes.
TEST_F(ExistingNoteUpdatesTest, AnUnreadableFrontMatterRefusesEditsItCannotHold) {
    // The "[" is never closed, so the block does not read, although its title line looks fine.
    // Saving with the title "Plan" counts as no title edit, which is why the body can still be
    // saved.
    const std::string plan = "---\ntitle: Plan\ntags: [a, b\n---\n\nbody\n";
    // The line number counts from the top of the note, not of the block: "---" is 1, the title 2,
    // the tags 3. The cases with two blank lines ahead of the block expect 5 for the same reason.
    const std::string refused =
        "front matter of plan.md cannot be read (invalid yaml: end of sequence flow not found at line 3 column 1); "
        "tags, type and title cannot be changed";
    // Values whose spelling would be lost if they were read as numbers and written back: 1.10
    // would become 1.1 and 0x1F would become 31. The expected files hold them, and the comment
    // after the bracket, as they are here.
    const std::string flow = "---\n{title: Plan, zip: 01234, version: 1.10, id: 0x1F, on: yes}  # kept\n---\n\nbody\n";
    // Written afresh from its map this block would read "01234" as 1234 and lose its comment; in its
    // own lines the title and tags cannot change without changing what the aliases read.
    const std::string aliased =
        "---\ntitle: &t Plan\nshown: *t\ntags: &g [a]\nalso: *g\nzip: 01234  # kept\n---\n\nbody\n";
    // This block does read, so the message names no reader error and no line; the edit is refused
    // for what a rewrite would do to the other values.
    const std::string rewrite_refused =
        "front matter of plan.md cannot take this change in its own lines, and written afresh it would change values "
        "not edited; tags, type and title cannot be changed";
    // The file pointers of many cases point into plan, flow and aliased, so those strings must
    // outlive the table and must not be changed while it is in use.
    struct Case {
        const char* name;
        const char* file;
        Writer writer;
        std::string error;  // empty: written
        std::string want_file;
    };
    // An edit counts only if it asks for something: the case with a blank type and a blank tag
    // expects success and an unchanged file, even though the block cannot be read. Where an error
    // is expected, want_file repeats the input.
    const Case cases[] = {
        {"save with tags and type", plan.c_str(),
         [this](auto& id) {
             return save(id, "Plan", "body\n", "project", std::vector<std::string>{"work", "urgent"});
         },
         refused, plan},
        {"save with tags alone", plan.c_str(),
         [this](auto& id) { return save(id, "Plan", "body\n", std::nullopt, std::vector<std::string>{"work"}); },
         refused, plan},
        {"save with a new title", plan.c_str(), [this](auto& id) { return save(id, "Plan B", "body\n"); }, refused,
         plan},
        {"save of the body alone", plan.c_str(), [this](auto& id) { return save(id, "Plan", "new body\n"); }, "",
         "---\ntitle: Plan\ntags: [a, b\n---\n\nnew body\n"},
        {"save of blank tags and type", plan.c_str(),
         [this](auto& id) { return save(id, "Plan", "body\n", " ", std::vector<std::string>{" "}); }, "", plan},
        {"note writer with tags", plan.c_str(),
         [this](auto& id) { return update(id, "Plan", "more", std::vector<std::string>{"x"}); }, refused, plan},
        {"AI answer with a type", plan.c_str(),
         [this](auto& id) { return answer({.runId = "run", .title = "Plan", .pageType = "project", .pageId = id}); },
         refused, plan},
        {"AI answer appended", plan.c_str(),
         [this](auto& id) { return answer({.runId = "run", .title = "Plan", .pageId = id}); }, "",
         "---\ntitle: Plan\ntags: [a, b\n---\n\nbody\n\nAnswer one.\nAnswer two."},
        {"a list, not a mapping", "---\n[not, a, mapping]\n---\n\nbody\n",
         [this](auto& id) { return save(id, "", "body\n", "t"); },
         "front matter of plan.md cannot be read (not a mapping); tags, type and title cannot be changed",
         "---\n[not, a, mapping]\n---\n\nbody\n"},
        {"a lone CR within a line of a block that cannot take the tags in its own lines",
         "---\ntitle: Plan\ntags: &g [a]\nalso: *g\nnote: a\rb\n---\n\nbody\n",
         [this](auto& id) { return save(id, "Plan", "body\n", std::nullopt, std::vector<std::string>{"work"}); },
         "front matter of plan.md holds a carriage return within a line and cannot take this change in its own lines; "
         "tags, type and title cannot be changed",
         "---\ntitle: Plan\ntags: &g [a]\nalso: *g\nnote: a\rb\n---\n\nbody\n"},
        {"the same block, the body saved", "---\ntitle: Plan\ntags: &g [a]\nalso: *g\nnote: a\rb\n---\n\nbody\n",
         [this](auto& id) { return save(id, "Plan", "new body\n"); }, "",
         "---\ntitle: Plan\ntags: &g [a]\nalso: *g\nnote: a\rb\n---\n\nnew body\n"},
        {"a lone CR within a line of a flow mapping, tags added", "---\n{title: Plan, note: a\rb}\n---\n\nbody\n",
         [this](auto& id) { return save(id, "Plan", "body\n", std::nullopt, std::vector<std::string>{"work"}); }, "",
         "---\n{title: Plan, note: a\rb, tags: [work]}\n---\n\nbody\n"},
        {"a flow mapping with values that are not edited", flow.c_str(),
         [this](auto& id) { return save(id, "Plan", "body\n", "project", std::vector<std::string>{"work"}); }, "",
         "---\n{title: Plan, zip: 01234, version: 1.10, id: 0x1F, on: yes, type: project, tags: [work]}  # kept\n---\n"
         "\nbody\n"},
        {"the same block, tags from the note writer", flow.c_str(),
         [this](auto& id) { return update(id, "Plan", "more", std::vector<std::string>{"x"}); }, "",
         "---\n{title: Plan, zip: 01234, version: 1.10, id: 0x1F, on: yes, tags: [x]}  # kept\n---\n\nbody\n\nmore"},
        {"the same block, the body saved", flow.c_str(), [this](auto& id) { return save(id, "Plan", "new body\n"); }, "",
         "---\n{title: Plan, zip: 01234, version: 1.10, id: 0x1F, on: yes}  # kept\n---\n\nnew body\n"},
        {"values aliases name, tags and type saved", aliased.c_str(),
         [this](auto& id) { return save(id, "Plan", "body\n", "project", std::vector<std::string>{"work"}); },
         rewrite_refused, aliased},
        {"the same block, a new title from the note writer", aliased.c_str(),
         [this](auto& id) { return update(id, "Plan B", "more"); }, rewrite_refused, aliased},
        {"the same block, the body saved", aliased.c_str(),
         [this](auto& id) { return save(id, "Plan", "new body\n"); }, "",
         "---\ntitle: &t Plan\nshown: *t\ntags: &g [a]\nalso: *g\nzip: 01234  # kept\n---\n\nnew body\n"},
        // Front matter as people write it, through the editor's save of one tag more.
        {"a list with an item commented out at the left edge",
         "---\ntitle: Plan\ntags:\n- home\n# - garden (paused)\n- errands\n---\n\nbody\n",
         [this](auto& id) { return save(id, "", "body\n", std::nullopt, std::vector<std::string>{"home", "errands", "x"}); },
         "", "---\ntitle: Plan\ntags:\n- home\n# - garden (paused)\n- errands\n- x\n---\n\nbody\n"},
        {"a flow list with a comment after it", "---\ntitle: Plan\ntags: [travel, family]   # keep short\n---\n\nbody\n",
         [this](auto& id) {
             // The first two tags are the ones already held, in their order, so only "beach" is
             // new. It must go in before the bracket, leaving the three spaces and the comment
             // after it alone.
             return save(id, "", "body\n", std::nullopt, std::vector<std::string>{"travel", "family", "beach"});
         },
         "", "---\ntitle: Plan\ntags: [travel, family, beach]   # keep short\n---\n\nbody\n"},
        {"a flow mapping written like JSON",
         "---\n{\"title\": \"Plan\", \"tags\": [\"books\"], \"rating\": 05}\n---\n\nbody\n",
         [this](auto& id) { return save(id, "", "body\n", std::nullopt, std::vector<std::string>{"books", "novels"}); },
         "", "---\n{\"title\": \"Plan\", \"tags\": [\"books\", \"novels\"], \"rating\": 05}\n---\n\nbody\n"},
        {"the reader's line is the note's line", "\n\n---\ntitle: Plan\ntags: [a, b\n---\n\nbody\n",
         [this](auto& id) { return save(id, "Plan", "body\n", "project"); },
         "front matter of plan.md cannot be read (invalid yaml: end of sequence flow not found at line 5 column 1); "
         "tags, type and title cannot be changed",
         "\n\n---\ntitle: Plan\ntags: [a, b\n---\n\nbody\n"},
        {"the reader's line is the note's line, in CR", "\r\r---\rtitle: Plan\rtags: [a, b\r---\r\rbody\r",
         [this](auto& id) { return save(id, "Plan", "body\r", "project"); },
         "front matter of plan.md cannot be read (invalid yaml: end of sequence flow not found at line 5 column 1); "
         "tags, type and title cannot be changed",
         "\r\r---\rtitle: Plan\rtags: [a, b\r---\r\rbody\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        write("plan.md", c.file);
        sync();
        const std::string id = page_id_of("plan.md");
        ASSERT_FALSE(id.empty());
        // Kept rather than asserted at once, since a refusal is the right outcome for some cases.
        auto written = c.writer(id);
        if (c.error.empty()) {
            EXPECT_OK(written);
        } else {
            // Fatal, because the next line reads the error, which a successful result does not
            // have.
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error().message(), c.error);
        }
        // Runs after both outcomes: a refused edit must also leave the file as it was, with no
        // part of the change written.
        EXPECT_EQ(text("plan.md"), c.want_file);
    }
}

}  // namespace
}  // namespace halvo::testing
