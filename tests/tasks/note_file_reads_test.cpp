// Every command that reads a note, template or task file meets a FIFO or a link to /dev/zero at
// that file: each answers at once with an error naming the file, and leaves the vault as it was.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "notes/daily_notes.h"
#include "notes/maintenance_scan.h"
#include "notes/note_creation.h"
#include "notes/note_saving.h"
#include "notes/note_writer.h"
#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"
#include "tasks/task_archive.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Swaps a note file on disk for something that cannot be read to an end, then runs a command that
// has to read it. Within a case the order is arrange, plant, act: arrange writes and indexes an
// ordinary file while that is still possible, plant replaces it without telling the index, and act
// gets the page id that arrange answered. The case table is run once per kind of planted file,
// with the vault emptied and synced before each case, so cases can share file names.
enum class Planted { Fifo, LinkToZero };

class NoteFileReadsTest : public NotesFixture {
protected:
    // 2024-05-17 12:00 UTC.
    NoteFileReadsTest() { set_notes_clock([] { return std::chrono::system_clock::from_time_t(1715947200); }); }
    // Takes the constructor's fixed clock away again, so that it does not carry over to later
    // tests in the same process.
    ~NoteFileReadsTest() override { set_notes_clock(nullptr); }

    // Puts a FIFO or a link to /dev/zero where a note file is read (any file there goes first).
    void plant(std::string_view relative, Planted kind) {
        const fs::path path = note(relative);
        // mkfifo and create_symlink make no parent folders, and a case without an arranged file
        // may plant in `_templates`, which does not exist yet.
        fs::create_directories(path.parent_path());
        // Both calls below fail when the name is taken. remove() simply returns false when nothing
        // is there.
        fs::remove(path);
        if (kind == Planted::Fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", path);
        }
    }
    // An indexed note; answers its page id.
    std::string indexed(std::string_view relative, std::string_view text) {
        // The page id is looked up in the index, so the file has to be written and synced before
        // it is asked for.
        write(relative, text);
        sync();
        return page_id_of(relative);
    }
};

TEST_F(NoteFileReadsTest, EveryReaderRefusesWhatIsNotARegularFile) {
    struct Case {
        const char* name;
        const char* planted;                             // the file read, vault-relative
        std::function<std::string()> arrange;            // answers a page id when the case needs one
        std::function<Result<void>(const std::string&)> act;
    };
    const auto none = [] { return std::string(); };
    // Turns results of different value types into the one type `act` returns: the value is
    // dropped, an error is passed on.
    const auto drop = [](auto result) -> Result<void> {
        if (!result.ok()) return result.error();
        return {};
    };
    const Case cases[] = {
        {"archive: tasks.md", "tasks.md", none,
         [&](const std::string&) { return drop(archive_tasks(*m_state, ArchiveRule::AllCompleted)); }},
        {"stamping: tasks.md", "tasks.md", none,
         [&](const std::string&) { return drop(archive_tasks(*m_state, ArchiveRule::StaleCompleted)); }},
        {"archive: done.md beside tasks.md", "done.md",
         [&] {
             // A completed line gives the run something to move, so it has a reason to read the
             // planted done.md. The check at the end of the loop expects exactly this text.
             write("tasks.md", "- [x] done\n- [ ] open\n");
             return std::string();
         },
         [&](const std::string&) { return drop(archive_tasks(*m_state, ArchiveRule::AllCompleted)); }},
        {"daily note: its template", "_templates/daily-note.md", none,
         [&](const std::string&) { return drop(open_or_create_daily_note(*m_state, "2024-05-17")); }},
        {"daily append: the template", "_templates/daily-note.md", none,
         [&](const std::string&) { return daily_append(*m_state, "line"); }},
        {"create note: a type's template", "_templates/meeting.md", none,
         [&](const std::string&) { return drop(create_note(*m_state, "Standup", std::string("meeting"), std::nullopt)); }},
        {"get note source: an indexed note", "notes/plan.md", [&] { return indexed("notes/plan.md", "# Plan\n\nx\n"); },
         [&](const std::string& id) { return drop(load_note_page(*m_state, id)); }},
        {"save note source: an indexed note", "notes/plan.md", [&] { return indexed("notes/plan.md", "# Plan\n\nx\n"); },
         [&](const std::string& id) {
             SaveNoteSourceInput input;
             input.pageId = id;
             input.title = "Plan";
             input.body = "y\n";
             input.overwrite = true;
             return drop(save_note_source(*m_state, input));
         }},
        {"AI answer save: an indexed note", "notes/plan.md", [&] { return indexed("notes/plan.md", "# Plan\n\nx\n"); },
         [&](const std::string& id) {
             NoteWrite request;
             request.title = "Plan";
             request.body = "answer\n";
             request.page_id = id;
             request.append = true;
             return drop(write_note_file(*m_state, request));
         }},
        {"maintenance scan: a synthesis note", "notes/syn.md",
         [&] { return indexed("notes/syn.md", "---\ntitle: Syn\nhalvo_role: synthesis\n---\n\nText.\n"); },
         [&](const std::string&) { return drop(scan_vault_maintenance(*m_state)); }},
    };
    for (Planted kind : {Planted::Fifo, Planted::LinkToZero}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == Planted::Fifo ? " (FIFO)" : " (link to /dev/zero)"));
            // remove_all deletes a link itself and does not follow it, so a planted link goes
            // while /dev/zero stays.
            fs::remove_all(vault());
            fs::create_directories(vault() / "notes");  // managed
            // Brings the index in line with the emptied vault; three cases index the same
            // notes/plan.md.
            sync();
            const std::string page_id = c.arrange();
            plant(c.planted, kind);
            auto result = c.act(page_id);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), note(c.planted).string() + " is not a regular file");
            EXPECT_FALSE(fs::exists(note("daily"))) << "no folder made for a note that was never written";
            // symlink_status looks at the entry itself, where status would follow the link and
            // report a character device. A command that had put a regular file in its place is
            // caught here.
            EXPECT_EQ(fs::symlink_status(note(c.planted)).type(),
                      kind == Planted::Fifo ? fs::file_type::fifo : fs::file_type::symlink);
            // True just for the case that plants done.md; elsewhere tasks.md is absent or is
            // itself the planted file.
            if (fs::is_regular_file(note("tasks.md"))) {
                EXPECT_EQ(text("tasks.md"), "- [x] done\n- [ ] open\n");
            }
        }
    }
}

}  // namespace
}  // namespace halvo::testing
