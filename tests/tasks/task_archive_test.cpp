// Task archiving on a real vault and index database, with a fixed "today".
#include "tasks/task_archive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "notes/notes_clock.h"
#include "notes/note_saving.h"
#include "notes/notes_fixture.h"
#include "notes/task_note_lines.h"
#include "parser/note_lines.h"
#include "support/as_ordinary_user.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Checks task archiving first on plain strings, then as whole runs that move completed lines from
// the task note to the archive note. A file test writes the notes, sets the day, runs
// archive_tasks and compares the resulting texts byte for byte, so line endings and blank lines
// count. AllCompleted moves completed lines whatever their date, while StaleCompleted stamps
// undated ones and moves those that are old enough. The later tests run archives beside saves from
// another thread, and as an ordinary user who cannot replace one of the notes. The notes clock is
// shared state outside the fixture, which sets it before each test and takes it away after.
TEST(TaskArchiveLinesTest, DoneArchiveSections) {
    struct Case {
        const char* name;
        const char* body;
        const char* want;
    };
    // The expected texts fix the layout: a body of blanks counts as empty and gets the "# Done"
    // heading, while a body with text but no such heading is not given one. Blank lines at the
    // place of insertion shrink to one: the two after "- [x] old" in the third case become one
    // after "- [x] b".
    const Case cases[] = {
        {"empty", " \n\n", "# Done\n\n## 2026-01-08\n\n- [x] a\n- [x] b\n"},
        {"new section at the end", "# Done\n\n## 2026-01-07\n\n- [x] old\n\n",
         "# Done\n\n## 2026-01-07\n\n- [x] old\n\n## 2026-01-08\n\n- [x] a\n- [x] b\n"},
        {"added under the day's lines, one blank before the next section",
         "# Done\n\n## 2026-01-08\n\n- [x] old\n\n\n## 2026-01-09\n- [x] z\n",
         "# Done\n\n## 2026-01-08\n\n- [x] old\n- [x] a\n- [x] b\n\n## 2026-01-09\n- [x] z\n"},
        {"an empty section gets a blank after its heading", "# Done\n\n## 2026-01-08\n",
         "# Done\n\n## 2026-01-08\n\n- [x] a\n- [x] b\n"},
        {"a heading with more text is another section", "## 2026-01-08 extra\n",
         "## 2026-01-08 extra\n\n## 2026-01-08\n\n- [x] a\n- [x] b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_done_archive(c.body, "2026-01-08", {"- [x] a", "- [x] b"}), c.want);
    }
    // With no archive text to build on, the note gets its own front matter as well as the heading
    // and the day's section.
    EXPECT_EQ(build_done_note(std::nullopt, "2026-01-08", {"- [x] a"}),
              "---\ntitle: Done\ntype: tasks\n---\n\n# Done\n\n## 2026-01-08\n\n- [x] a\n");
}

TEST(TaskArchiveLinesTest, LineHelpers) {
    // A completed task starts at the first column, takes either case of x, and needs a blank after
    // the bracket. Indented lines do not count, so a subtask is not moved on its own.
    EXPECT_TRUE(is_checked_task_line("- [X] capital"));
    EXPECT_FALSE(is_checked_task_line("  - [x] indented"));
    EXPECT_FALSE(is_checked_task_line("- [x]no blank"));
    // The first "done:" decides, even when no date follows it: here the valid date further on is
    // not taken. In the next check the first of two dates wins for the same reason.
    EXPECT_EQ(find_done_date("- [x] a done: done:2026-01-01"), std::nullopt);
    EXPECT_EQ(find_done_date("- [x] a done:2026-01-01 done:2026-02-02"), "2026-01-01");
    // The stamp goes before the trailing id comment, and the blanks at the end of the line are
    // kept.
    EXPECT_EQ(stamp_done_date("- [x] a <!-- id:blk_1 -->  ", "D"), "- [x] a done:D <!-- id:blk_1 -->  ");
    EXPECT_EQ(split_line_ending("a\r\n").second, "\r\n");
    // Each piece keeps its own ending, so joining the pieces gives the text back. "\r\n" is one
    // ending but "\n\r" is two: "c\n" ends a line and the "\r" after it ends an empty one.
    EXPECT_EQ(line_pieces("a\rb\r\nc\n\rd"), (std::vector<std::string_view>{"a\r", "b\r\n", "c\n", "\r", "d"}));
    EXPECT_TRUE(line_pieces("").empty());
    struct Ending {
        const char* text;
        const char* want;
    };
    // The first LF decides: with a CR right before it the answer is CRLF, otherwise LF. "a\r\nb\n"
    // therefore gives CRLF although its last line ends in LF alone. CR is the answer when the text
    // has a CR and no LF, and a text without any ending gets LF.
    for (const Ending& c : {Ending{"", "\n"}, Ending{"a", "\n"}, Ending{"a\nb\r", "\n"}, Ending{"a\r\nb\n", "\r\n"},
                            Ending{"a\rb\n", "\n"}, Ending{"a\r", "\r"}})  // a file with an LF stays LF
        EXPECT_EQ(line_ending_of(c.text), c.want) << c.text;
}

class TaskArchiveTest : public NotesFixture {
protected:
    TaskArchiveTest() {
        write(".obsidian/app.json", "{}");
        // Every test starts on 2026-01-08, the date in the expected section headings and stamps.
        set_day(8);
    }
    // Without this the fixed day would stay in force for tests that run later in the same process.
    ~TaskArchiveTest() override { set_notes_clock(nullptr); }
    // Day 8 gives 1767268800 + 7 * 86400 = 1767873600, which is 2026-01-08 12:00 UTC. The lambda
    // copies `day` because it is called long after this method has returned.
    void set_day(int day) {
        // January 2026 at noon UTC.
        set_notes_clock([day] { return std::chrono::system_clock::from_time_t(1767268800 + (day - 1) * 86400); });
    }
};

TEST_F(TaskArchiveTest, NoTaskNote) {
    ASSERT_OK_AND_ASSIGN(auto result, archive_tasks(*m_state, ArchiveRule::AllCompleted));
    // A vault without a task note is no error: the counts are zero, and the archive is named
    // although it is not created.
    EXPECT_EQ(to_json(result).dump(), R"({"movedCount":0,"stampedCount":0,"tasksNote":null,"archiveFilePath":"done.md"})");
    EXPECT_FALSE(fs::exists(note("done.md")));
}

TEST_F(TaskArchiveTest, MovesCompletedLinesKeepingCrlfAndTheBlock) {
    // Mixed on purpose: LF in the front matter, CRLF in the body, a subtask that must stay, and a
    // completed last line without any ending.
    write("tasks.md", "---\n# keep me\ntitle: Tasks\n---\n\n- [ ] open\r\n- [X] big done\r\n  - [x] indented\r\n- [x] last");
    ASSERT_OK_AND_ASSIGN(auto result, archive_tasks(*m_state, ArchiveRule::AllCompleted));
    EXPECT_EQ(result.movedCount, 2u);
    EXPECT_EQ(text("tasks.md"), "---\n# keep me\ntitle: Tasks\n---\n\n- [ ] open\r\n  - [x] indented\r\n");
    // The moved lines take the ending of the archive, not the CRLF they had in the task note, and
    // the last one gains the ending it lacked.
    EXPECT_EQ(text("done.md"), "---\ntitle: Done\ntype: tasks\n---\n\n# Done\n\n## 2026-01-08\n\n- [X] big done\n- [x] last\n");
    // The backup holds the text from before the run, byte for byte.
    EXPECT_EQ(text(".trash/tasks.md.backup"),
              "---\n# keep me\ntitle: Tasks\n---\n\n- [ ] open\r\n- [X] big done\r\n  - [x] indented\r\n- [x] last");
    ASSERT_TRUE(result.tasksNote.has_value());
    EXPECT_EQ(result.tasksNote->filePath, "tasks.md");

    // Front matter that is no list of keys is kept as it stands, even when the body is left empty.
    // Being on the same day, the line joins the existing 2026-01-08 section instead of starting a
    // second one.
    write("tasks.md", "---\n[odd]\n---\n\n- [x] again\n");
    ASSERT_OK(archive_tasks(*m_state, ArchiveRule::AllCompleted));
    EXPECT_EQ(text("tasks.md"), "---\n[odd]\n---\n\n");
    EXPECT_EQ(text("done.md"), "---\ntitle: Done\ntype: tasks\n---\n\n# Done\n\n## 2026-01-08\n\n- [X] big done\n- [x] last\n"
                               "- [x] again\n");
}

// Both commands take the root task note and the root archive in whatever case their names are
// written; the lower-case spelling wins when two spellings are there, and the other is left alone.
TEST_F(TaskArchiveTest, RootNotesInAnyLetterCase) {
    struct Case {
        std::vector<std::string> tasks_files;
        std::vector<std::string> done_files;
        std::string want_tasks;
        std::string want_done;
    };
    const Case cases[] = {
        {{"tasks.md"}, {}, "tasks.md", "done.md"},
        {{"Tasks.md"}, {"done.md"}, "Tasks.md", "done.md"},
        {{"TASKS.md"}, {"Done.md"}, "TASKS.md", "Done.md"},
        {{"Tasks.md"}, {"DONE.md"}, "Tasks.md", "DONE.md"},
        {{"TASKS.md"}, {}, "TASKS.md", "done.md"},
        {{"Tasks.md", "tasks.md"}, {"Done.md", "done.md"}, "tasks.md", "done.md"},
    };
    // The completed line suits both rules: it is checked, and its date lies seven days before the
    // fixture's 8 January. One set of expectations therefore serves both rounds.
    const std::string tasks = "- [ ] open\n- [x] old done:2026-01-01\n";
    const std::string done = "# Done\n";
    for (ArchiveRule rule : {ArchiveRule::AllCompleted, ArchiveRule::StaleCompleted}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {} / {}", rule == ArchiveRule::AllCompleted ? "all" : "stale", c.tasks_files.front(),
                                     c.done_files.empty() ? "no archive" : c.done_files.front()));
            // Clears the notes of the previous case. The iterator does not go into subfolders, and
            // `.obsidian` does not have the extension, so the settings written by the constructor
            // stay.
            for (const auto& entry : fs::directory_iterator(vault()))
                if (entry.path().extension() == ".md") fs::remove(entry.path());
            // The last case writes two names that differ only in case, so it needs a file system
            // that tells them apart.
            for (const auto& name : c.tasks_files) write(name, tasks);
            for (const auto& name : c.done_files) write(name, done);
            ASSERT_OK_AND_ASSIGN(auto result, archive_tasks(*m_state, rule));
            EXPECT_EQ(result.movedCount, 1u);
            EXPECT_EQ(result.archiveFilePath, c.want_done);
            ASSERT_TRUE(result.tasksNote.has_value());
            EXPECT_EQ(result.tasksNote->filePath, c.want_tasks);
            EXPECT_EQ(text(c.want_tasks), "- [ ] open\n");
            // Just the end is compared, because an archive made by the run has front matter and
            // one that was already there does not.
            EXPECT_TRUE(text(c.want_done).ends_with("## 2026-01-08\n\n- [x] old done:2026-01-01\n")) << text(c.want_done);
            // The set of names shows whether a run made a second note in another spelling: with
            // TASKS.md and Done.md present, a new done.md beside them would fail here.
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(vault()))
                if (entry.path().extension() == ".md") names.insert(entry.path().filename().string());
            std::set<std::string> want_names(c.tasks_files.begin(), c.tasks_files.end());
            want_names.insert(c.done_files.begin(), c.done_files.end());
            // Adds the archive that the run itself creates when the case starts without one;
            // otherwise the name is already in the set.
            want_names.insert(c.want_done);
            EXPECT_EQ(names, want_names);
            for (const auto& name : c.tasks_files)
                if (name != c.want_tasks) EXPECT_EQ(text(name), tasks) << name;
            for (const auto& name : c.done_files)
                if (name != c.want_done) EXPECT_EQ(text(name), done) << name;
        }
    }
}

TEST_F(TaskArchiveTest, ThreeDayRule) {
    // One line for each state of the date: none, a real one, and one that cannot be read as a
    // date.
    write("tasks.md", "- [x] fresh <!-- id:blk_1 -->\n- [x] five done:2026-01-05\n- [x] odd done:soon\n");
    // On the 7th the line dated the 5th is two days old and stays. The undated line gets today's
    // date. "done:soon" is neither stamped nor moved, since it has a "done:" already but no date
    // to count from.
    set_day(7);
    ASSERT_OK_AND_ASSIGN(auto first, archive_tasks(*m_state, ArchiveRule::StaleCompleted));
    EXPECT_EQ(first.stampedCount, 1u);
    EXPECT_EQ(first.movedCount, 0u);
    EXPECT_EQ(text("tasks.md"), "- [x] fresh done:2026-01-07 <!-- id:blk_1 -->\n- [x] five done:2026-01-05\n- [x] odd done:soon\n");
    EXPECT_FALSE(fs::exists(note("done.md")));
    // On the 8th the line dated the 5th is three days old and moves, so the limit itself counts as
    // stale. The line stamped on the 7th is one day old and stays.
    set_day(8);
    ASSERT_OK_AND_ASSIGN(auto second, archive_tasks(*m_state, ArchiveRule::StaleCompleted));
    EXPECT_EQ(second.movedCount, 1u);
    EXPECT_EQ(text("tasks.md"), "- [x] fresh done:2026-01-07 <!-- id:blk_1 -->\n- [x] odd done:soon\n");
    // Another run on the same day finds nothing to do, so repeating the command changes nothing.
    ASSERT_OK_AND_ASSIGN(auto third, archive_tasks(*m_state, ArchiveRule::StaleCompleted));
    EXPECT_EQ(third.movedCount + third.stampedCount, 0u);
}

TEST_F(TaskArchiveTest, EveryLineEndingSplitsLinesAndIsWrittenBack) {
    for (const char* e : {"\n", "\r\n", "\r"}) {
        // For "\r" alone, e[1] is the terminating zero, which tells CR from CRLF.
        SCOPED_TRACE(e[0] == '\r' ? (e[1] ? "CRLF" : "CR") : "LF");
        // Ends every part with the ending under test, so the input and the expected text are built
        // in the same way.
        const auto lines = [e](std::initializer_list<const char*> parts) {
            std::string out;
            for (const char* part : parts) out += std::string(part) + e;
            return out;
        };
        // A lone CR ends a line like the others: the open tasks stay.
        write("tasks.md", lines({"- [x] done one", "- [ ] open two", "- [ ] open three"}));
        // The archive has the same ending, and the new heading, blank lines and moved task must
        // all be written with it.
        write("done.md", lines({"# Done", "", "## 2026-01-07", "", "- [x] old"}));
        ASSERT_OK_AND_ASSIGN(auto moved, archive_tasks(*m_state, ArchiveRule::AllCompleted));
        EXPECT_EQ(moved.movedCount, 1u);
        EXPECT_EQ(text("tasks.md"), lines({"- [ ] open two", "- [ ] open three"}));
        EXPECT_EQ(text("done.md"), lines({"# Done", "", "## 2026-01-07", "", "- [x] old", "", "## 2026-01-08", "", "- [x] done one"}));

        // The stamp has to go before the line's ending: after a CR it would land at the start of
        // the next line.
        write("tasks.md", lines({"- [x] stamp me", "- [ ] open"}));
        ASSERT_OK_AND_ASSIGN(auto stamped, archive_tasks(*m_state, ArchiveRule::StaleCompleted));
        EXPECT_EQ(stamped.stampedCount, 1u);
        EXPECT_EQ(text("tasks.md"), lines({"- [x] stamp me done:2026-01-08", "- [ ] open"}));

        // A save of the task note stamps only the completed line and keeps the file's ending.
        sync();
        const std::string page_id = page_id_of("tasks.md");
        ASSERT_OK_AND_ASSIGN(NotePage page, load_note_page(*m_state, page_id));
        // The body is handed over with LF whatever the file uses, so the save has to convert it.
        // The hash is that of the text just loaded, which lets the save notice a file changed
        // since.
        SaveNoteSourceInput input{page_id, page.title, std::nullopt, std::nullopt, "- [x] saved\n- [ ] still open\n",
                                  page.contentHash, false};
        ASSERT_OK(save_note_source(*m_state, input));
        const std::string saved = text("tasks.md");
        EXPECT_TRUE(saved.ends_with(lines({"- [x] saved done:2026-01-08", "- [ ] still open"}))) << saved;
        // These checks cover the whole file, front matter included, where the one above looks at
        // the end alone. A single LF in a CR file would make line_ending_of take it for an LF file
        // from then on.
        if (std::string_view(e) == "\r") {
            EXPECT_EQ(saved.find('\n'), std::string::npos) << saved;
        } else if (std::string_view(e) == "\r\n") {
            EXPECT_TRUE(uses_crlf_throughout(saved)) << saved;
        }
    }
}

TEST_F(TaskArchiveTest, SavingTheTaskNoteWhileArchivesRunLosesNoLine) {
    write("tasks.md", "---\ntitle: Tasks\n---\n\n- [ ] first\n");
    sync();
    // Taken once, before the archiver starts. The loop relies on this id while the runs keep
    // rewriting the file.
    const std::string page_id = page_id_of("tasks.md");
    ASSERT_FALSE(page_id.empty());
    constexpr int k_saves = 30;
    // Written by this thread and read by the archiver, so it has to be atomic.
    std::atomic<bool> saving{true};
    std::thread archiver([&] {
        while (saving) EXPECT_OK(archive_tasks(*m_state, ArchiveRule::AllCompleted));
    });
    // Each save adds one open and one done line to what it just read; a save that loses the race
    // is refused and tried again on the new text.
    for (int i = 0; i < k_saves; ++i) {
        for (;;) {
            // Read anew on each try: the body and the hash must belong to the same text, and after
            // a conflict the old hash would be refused again.
            auto current = load_note_page(*m_state, page_id);
            ASSERT_OK(current);
            SaveNoteSourceInput input{page_id, "Tasks", std::nullopt, std::nullopt,
                                      current->body + fmt::format("- [ ] open {}\n- [x] done {}\n", i, i),
                                      current->contentHash, false};
            auto saved = save_note_source(*m_state, input);
            if (saved.ok()) break;
            // A conflict is the one failure that is retried; any other error ends the test.
            ASSERT_EQ(saved.error().message(), "conflict:file changed on disk");
        }
    }
    // The flag has to fall before join(), or the archiver would never end. The run after it picks
    // up completed lines saved after the archiver's last pass, so that the checks below can expect
    // none in tasks.md.
    saving = false;
    archiver.join();
    ASSERT_OK(archive_tasks(*m_state, ArchiveRule::AllCompleted));

    const std::string tasks = text("tasks.md");
    const std::string done = text("done.md");
    EXPECT_NE(tasks.find("- [ ] first\n"), std::string::npos);
    for (int i = 0; i < k_saves; ++i) {
        const std::string open = fmt::format("- [ ] open {}\n", i);
        // The text after the number keeps "done 1" from matching inside "done 10"; the newline
        // does the same for the open line.
        const std::string closed = fmt::format("- [x] done {} done:", i);  // saving stamps the date
        EXPECT_NE(tasks.find(open), std::string::npos) << open;
        EXPECT_EQ(tasks.find("- [x]"), std::string::npos);
        const size_t at = done.find(closed);
        EXPECT_NE(at, std::string::npos) << closed;
        // Looks for a second copy after the first. If there was no first, at + 1 wraps to 0 and
        // the search covers the whole text again, finding nothing.
        EXPECT_EQ(done.find(closed, at + 1), std::string::npos) << closed << " archived twice";
    }
}

// As an ordinary user, for whom a file's own permissions count: when either note may not be
// written, nothing is, so a completed task never ends up in both notes (or in neither).
TEST_F(TaskArchiveTest, ARunThatCannotWriteBothNotesWritesNeither) {
    const std::string tasks = "- [ ] open\n- [x] finished\n";
    const std::string done = "---\ntitle: Done\n---\n\n# Done\n";
    for (const char* read_only : {"tasks.md", "done.md"}) {
        SCOPED_TRACE(read_only);
        write("tasks.md", tasks);
        write("done.md", done);
        hand_to_ordinary_user(m_temp.path());
        // The mode is changed after both texts are written. Each round closes one note and leaves
        // the other writable, so both orders of writing are covered.
        ASSERT_EQ(::chmod(note(read_only).c_str(), 0444), 0);
        if (!ordinary_user_can_write(vault())) GTEST_SKIP() << "the ordinary user cannot reach " << vault();
        // The run opens a state of its own instead of using m_state. Its outcome comes back as a
        // string: "archived", or the error message that is compared below.
        auto answer = run_as_ordinary_user([&] {
            auto state = state_of_its_own();
            if (!state.ok()) return state.error().to_string();
            auto archived = archive_tasks(**state, ArchiveRule::AllCompleted);
            return archived.ok() ? std::string("archived") : archived.error().message();
        });
        ASSERT_TRUE(answer.has_value());
        // The error names the note that is closed, whichever of the two it is.
        EXPECT_EQ(*answer, note(read_only).string() + " is read-only");
        EXPECT_EQ(text("tasks.md"), tasks);
        EXPECT_EQ(text("done.md"), done);
        // Opens the note again for the next round, which writes both files anew.
        ASSERT_EQ(::chmod(note(read_only).c_str(), 0644), 0);
    }
}

// Sets or clears the append-only flag (chattr +a), which needs root's CAP_LINUX_IMMUTABLE and a
// file system that has the flag; false when it could not be set.
bool set_append_only(const fs::path& path, bool on) {
    // Opening for reading is enough to change the flags, and it is what makes clearing possible: a
    // file that is already append-only refuses a plain open for writing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // FS_IOC_SETFLAGS replaces the whole set, so the present flags are read first and just one bit
    // is changed. If reading fails, the && below keeps a set built from zero from being written.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// Makes "tasks.md" impossible to replace although its permission check passes, until destroyed
// (so the temporary folder can be removed even when the test stops early).
class UnreplaceableTaskNote {
public:
    // LinkIntoClosedFolder leaves the file writable but lets nothing be created or renamed in its
    // folder. AppendOnly leaves the mode bits alone, while the kernel refuses to truncate, rename
    // or delete the file.
    enum class Block { LinkIntoClosedFolder, AppendOnly };
    // The note's file: `real`, which the vault's "tasks.md" links to for LinkIntoClosedFolder.
    UnreplaceableTaskNote(Block block, const fs::path& link, const fs::path& real) : m_block(block), m_real(real) {
        if (block == Block::AppendOnly) {
            m_blocked = set_append_only(real, true);
        } else {
            // The link lies in the vault, outside the folder that is closed next; `link` is not
            // used for AppendOnly, where the note is the file itself.
            fs::create_symlink(real, link);
            // Mode 0555 lets the folder be entered and read but not changed. Root is not held back
            // by it, which is why the runs go through the ordinary user.
            m_blocked = ::chmod(real.parent_path().c_str(), 0555) == 0;
        }
    }
    // Uses EXPECT because the ASSERT macros return a value-less result from the function, which a
    // destructor does not allow. The flag is cleared only if it was set.
    ~UnreplaceableTaskNote() {
        if (m_block == Block::AppendOnly) {
            if (m_blocked) EXPECT_TRUE(set_append_only(m_real, false));
        } else {
            EXPECT_EQ(::chmod(m_real.parent_path().c_str(), 0755), 0);
        }
    }
    bool blocked() const { return m_blocked; }
    // A copy would lift the block when it is destroyed, while the other object still counts on it.
    UnreplaceableTaskNote(const UnreplaceableTaskNote&) = delete;
    UnreplaceableTaskNote& operator=(const UnreplaceableTaskNote&) = delete;

private:
    Block m_block;
    fs::path m_real;
    bool m_blocked = false;
};

// As an ordinary user (for whom a closed folder counts): "done.md" was written first and kept the
// moved lines when "tasks.md" could not be replaced, so each retry archived them once more.
TEST_F(TaskArchiveTest, ATaskNoteThatCannotBeReplacedLeavesTheArchiveAsItWas) {
    using Block = UnreplaceableTaskNote::Block;
    struct Case {
        const char* name;
        Block block;
        bool done_exists;
        const char* cause;
    };
    // The causes are the system's texts for two errors: EACCES for a folder without write
    // permission, EPERM for an append-only file.
    const Case cases[] = {
        {"link into a closed folder, no archive yet", Block::LinkIntoClosedFolder, false, "Permission denied"},
        {"link into a closed folder", Block::LinkIntoClosedFolder, true, "Permission denied"},
        {"append-only", Block::AppendOnly, true, "Operation not permitted"},
    };
    const std::string tasks = "- [ ] open\n- [x] finished\n";
    const std::string done = "---\ntitle: Done\n---\n\n# Done\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left. For a link this takes the link and not its target,
        // and a missing file is no error.
        fs::remove(note("tasks.md"));
        fs::remove(note("done.md"));
        if (c.done_exists) write("done.md", done);
        // `&c - cases` is the index of the case, so each linked note gets a folder of its own,
        // such as closed-0 and closed-1. The append-only note is the vault's own file.
        const fs::path real = c.block == Block::AppendOnly ? note("tasks.md") : m_temp / fmt::format("closed-{}", &c - cases) / "tasks.md";
        write_file(real, tasks);
        // Has to come before the block is set: an append-only file refuses changes of owner and
        // mode.
        hand_to_ordinary_user(m_temp.path());
        if (!ordinary_user_can_write(vault())) GTEST_SKIP() << "the ordinary user cannot reach " << vault();
        // Lives until the end of this round, so the block is lifted on `continue` and on a failed
        // ASSERT as well, before the next case removes the files.
        UnreplaceableTaskNote unreplaceable(c.block, note("tasks.md"), real);
        if (!unreplaceable.blocked()) {
            std::cerr << c.name << ": skipped, this file system or user cannot set the block\n";
            // Goes on with the next case instead of ending the test, since one kind of block may
            // work where the other does not.
            continue;
        }
        // The second run is the user's retry.
        for (int run = 0; run < 2; ++run) {
            auto answer = run_as_ordinary_user([&] {
                auto state = state_of_its_own();
                if (!state.ok()) return state.error().to_string();
                auto archived = archive_tasks(**state, ArchiveRule::AllCompleted);
                return archived.ok() ? std::string("archived") : archived.error().to_string();
            });
            ASSERT_TRUE(answer.has_value());
            // Only the end is compared, where the system's reason stands. It also tells this
            // failure from an "archived" answer and from a state that did not open for another
            // reason.
            EXPECT_TRUE(answer->ends_with(c.cause)) << *answer;
        }
        EXPECT_EQ(read_file(real), tasks);
        if (c.done_exists) {
            EXPECT_EQ(text("done.md"), done);
        } else {
            // With no archive beforehand, leaving things as they were means that not even an empty
            // done.md remains after the two runs.
            EXPECT_FALSE(fs::exists(note("done.md")));
        }
    }
}

}  // namespace
}  // namespace halvo::testing
