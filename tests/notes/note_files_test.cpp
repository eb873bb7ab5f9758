// The note file primitives on real files, and a writer killed mid-save.
#include "core/note_files.h"

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "index/open_database.h"
#include "notes/note_writer.h"
#include "notes/notes_fixture.h"
#include "parser/blocks.h"
#include "parser/frontmatter.h"
#include "support/as_ordinary_user.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

using NoteFilesTest = NotesFixture;

TEST_F(NoteFilesTest, ReplaceKeepsPermissionBitsAndWritesThroughALink) {
    write("private.md", "old");
    ::chmod(note("private.md").c_str(), 0600);
    ASSERT_OK(replace_note_file(note("private.md"), "new"));
    EXPECT_EQ(text("private.md"), "new");
    EXPECT_EQ(mode_of(note("private.md")), 0600u);

    write("real/target.md", "old");
    fs::create_directories(note("linked"));
    fs::create_symlink("../real/target.md", note("linked/note.md"));
    ASSERT_OK(replace_note_file(note("linked/note.md"), "through the link"));
    EXPECT_TRUE(fs::is_symlink(note("linked/note.md")));
    EXPECT_EQ(text("real/target.md"), "through the link");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(note("real")), fs::directory_iterator()), 1);
}

// As an ordinary user, for whom a file's own permissions count (root may write anything): the
// rename of an atomic write needs only the folder's permission, so without a check a read-only
// note, or another user's, was replaced and became ours.
TEST_F(NoteFilesTest, ReplaceRefusesANoteWeMayNotWrite) {
    struct Case {
        const char* name;
        mode_t mode;
        bool theirs;             // owned by root while the folder is the ordinary user's
        const char* linked_to;   // the note is a link to this file, which has the mode and owner
        bool refused;
    };
    const Case cases[] = {
        {"ours-read-only.md", 0444, false, nullptr, true},
        {"theirs.md", 0644, true, nullptr, true},
        {"link.md", 0444, false, "real/read-only.md", true},
        {"ours-writable.md", 0644, false, nullptr, false},
    };
    const auto file_of = [&](const Case& c) { return note(c.linked_to ? c.linked_to : c.name); };
    const bool give_away = can_give_files_away();
    for (const auto& c : cases) {
        write_file(file_of(c), "old");
        if (c.linked_to) fs::create_symlink(file_of(c), note(c.name));
    }
    hand_to_ordinary_user(m_temp.path());
    for (const auto& c : cases) {
        if (c.theirs && give_away) {
            ASSERT_EQ(::chown(file_of(c).c_str(), 0, 0), 0);
        }
        ASSERT_EQ(::chmod(file_of(c).c_str(), c.mode), 0);
    }
    if (!ordinary_user_can_write(vault())) GTEST_SKIP() << "the ordinary user cannot reach " << vault();

    auto answer = run_as_ordinary_user([&] {
        std::string out;
        for (const auto& c : cases) {
            if (c.theirs && !give_away) continue;
            auto replaced = replace_note_file(note(c.name), "new");
            out += std::string(c.name) + ": " + (replaced.ok() ? "written" : replaced.error().message()) + "\n";
        }
        return out;
    });
    ASSERT_TRUE(answer.has_value());
    std::string want;
    for (const auto& c : cases) {
        if (c.theirs && !give_away) continue;
        // A link is refused under the name of the file it leads to.
        const fs::path named = c.linked_to ? fs::canonical(file_of(c)) : note(c.name);
        want += std::string(c.name) + ": " + (c.refused ? named.string() + " is read-only" : "written") + "\n";
    }
    EXPECT_EQ(*answer, want);
    for (const auto& c : cases) {
        if (c.theirs && !give_away) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_file(file_of(c)), c.refused ? "old" : "new");
        EXPECT_EQ(mode_of(file_of(c)), c.mode);
        struct stat st {};
        ASSERT_EQ(::stat(file_of(c).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.theirs ? 0 : ordinary_uid());
        if (c.linked_to) {
            EXPECT_TRUE(fs::is_symlink(note(c.name)));
        }
    }
}

TEST_F(NoteFilesTest, CreateAndMoveNeverReplace) {
    write("taken.md", "someone else's");
    write("mine.md", "mine");
    auto created = create_note_file(note("taken.md"), "new note");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message(), "File exists");
    auto moved = move_note_file(note("mine.md"), note("taken.md"));
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(), "File exists");
    EXPECT_EQ(text("taken.md"), "someone else's");
    EXPECT_EQ(text("mine.md"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(vault()), fs::directory_iterator()), 2);

    ASSERT_OK(create_note_file(note("fresh.md"), "fresh"));
    ASSERT_OK(move_note_file(note("fresh.md"), note("moved.md")));
    EXPECT_EQ(text("moved.md"), "fresh");
    EXPECT_FALSE(fs::exists(note("fresh.md")));
}

// A child saving one note through the writer in a loop is killed at arbitrary moments: the note is
// always one whole version, and after a sync the index agrees with it.
TEST_F(NoteFilesTest, KilledWriterNeverLeavesAPartialNote) {
    NoteWrite first;
    first.title = "Crash";
    first.body = "start";
    auto page = write_note_file(*m_state, first);
    ASSERT_OK(page);
    const std::string page_id = page->pageId;
    const fs::path path = vault() / page->filePath;
    // Large bodies make a torn write visible.
    const std::string bodies[2] = {std::string(200000, 'a'), std::string(150000, 'b')};
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            auto opened = open_database(m_temp / "index.db", 3);
            if (!opened.ok()) ::_exit(2);
            HalvoConfig config;
            config.notesDir = "vault";
            AppState state(m_temp / ".halvo.json", m_temp.path(), DbConnection(opened->release()), config);
            for (int i = 0;; ++i) {
                NoteWrite update;
                update.title = "Crash";
                update.page_id = page_id;
                update.body = bodies[i % 2];
                if (!write_note_file(state, update).ok()) ::_exit(3);
                char tick = 1;
                if (::write(progress[1], &tick, 1) != 1) ::_exit(4);
            }
        }
        ::close(progress[1]);
        const int saves = static_cast<int>(random() % 4) + 1;
        char tick;
        for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(progress[0], &tick, 1), 1) << "the child stopped saving";
        // Let the next save get part of the way.
        for (unsigned spin = random() % 2000000; spin > 0; --spin) asm volatile("");
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        ASSERT_TRUE(fs::exists(path));
        FrontMatter fm = parse_frontmatter(read_file(path));
        // The managed layout writes an id comment after the block.
        const std::string body = remove_all_id_comments(fm.body);
        EXPECT_TRUE(body == bodies[0] || body == bodies[1]) << "round " << round << ": " << body.size() << " bytes";
        EXPECT_EQ(fm.title, "Crash");
    }
    sync();
    EXPECT_EQ(scalar("SELECT content_hash FROM files WHERE page_id='" + page_id + "'"), sha256_hex(read_file(path)));
}

}  // namespace
}  // namespace halvo::testing
