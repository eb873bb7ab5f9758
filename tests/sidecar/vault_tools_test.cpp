/*
 * Checks the note tools against a temporary vault whose symlinks and hidden folder offer ways out
 * of the notes folder. Most tests call run() with a tool name and JSON arguments and compare the
 * exact answer text, where failures come back as strings starting with "Error: ". The writing
 * tests then look at the disk and at saved_note_paths(), so that an answer and its effect are
 * checked together. Each test builds its own Vault, but the calls within one test share its files
 * and build on each other.
 */
#include "vault_tools.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/note_files.h"
#include "support/test_support.h"

namespace halvo::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A vault with one folder level, a hidden folder and three symlinks, next to a file outside it
// that must stay unread and unchanged. `dir` has to be declared before `notes`, which is
// initialised from it.
struct Vault {
    TempDir dir;
    fs::path notes = dir / "vault";
    Vault() {
        write_file(notes / "Inbox.md", "# Inbox\nBuy oat milk\n");
        write_file(notes / "projects" / "Garden.md", "Plant tomatoes in May\n");
        write_file(notes / ".git" / "HEAD.md", "not a note\n");
        write_file(dir / "secret.md", "outside the vault\n");
        fs::create_symlink(dir / "secret.md", notes / "leak.md");
        // Points at the parent of the vault, so "up/secret.md" leaves it without any ".." in the
        // text. It also forms a loop (up/vault/up/...) for a directory walk that follows links.
        fs::create_symlink(dir.path(), notes / "up");
        fs::create_symlink(notes / "projects" / "Garden.md", notes / "alias.md");
    }
};

TEST(VaultTools, ResolveRefusesEveryWayOut) {
    Vault vault;
    VaultTools tools(vault.notes, true);
    struct Case {
        const char* path;
        const char* error;
    };
    // The first four can be refused from the text alone; the last two look harmless and only show
    // where they lead once the symlinks are followed. "projects/../../secret.md" goes down one
    // level and up two, ending beside the vault.
    const Case refused[] = {
        {"", "a path is required"},
        {"/etc/passwd", "path must be relative to the notes folder: /etc/passwd"},
        {"../secret.md", "path leaves the notes folder: ../secret.md"},
        {"projects/../../secret.md", "path leaves the notes folder: projects/../../secret.md"},
        {"leak.md", "path leaves the notes folder: leak.md"},
        {"up/secret.md", "path leaves the notes folder: up/secret.md"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        auto result = tools.resolve(c.path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.error);
    }
    ASSERT_OK_AND_ASSIGN(auto inside, tools.resolve("projects/./Garden.md"));
    EXPECT_EQ(inside, fs::canonical(vault.notes / "projects" / "Garden.md"));
    // A symlink as such is no reason to refuse: this one ends inside the vault and resolves to its
    // target.
    ASSERT_OK_AND_ASSIGN(auto linked, tools.resolve("alias.md"));
    EXPECT_EQ(linked, fs::canonical(vault.notes / "projects" / "Garden.md"));
    // A path need not exist to resolve, neither the file nor its folder, which is what lets
    // write_note create "New/Idea.md" in a later test.
    ASSERT_OK(tools.resolve("new folder/Not yet.md"));
}

TEST(VaultTools, ListSearchAndReadStayInsideTheVault) {
    Vault vault;
    VaultTools tools(vault.notes, true);
    std::string listed = tools.run("list_notes", nlohmann::json::object());
    EXPECT_NE(listed.find("Inbox.md\n"), std::string::npos);
    EXPECT_NE(listed.find("projects/Garden.md\n"), std::string::npos);
    EXPECT_EQ(listed.find("secret"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(".git"), std::string::npos) << listed;
    EXPECT_EQ(tools.run("list_notes", {{"dir", "projects"}}), "projects/Garden.md\n");

    // Matching ignores case and the order of the words: "TOMATOES may" finds "Plant tomatoes in
    // May". The note is reported twice, once under its link name and once under its own, in path
    // order.
    std::string found = tools.run("search_notes", {{"query", "TOMATOES may"}});
    EXPECT_EQ(found, "alias.md\n  Plant tomatoes in May\nprojects/Garden.md\n  Plant tomatoes in May\n");
    // The word occurs only in secret.md, so a hit would mean that the search went through leak.md
    // or up.
    EXPECT_EQ(tools.run("search_notes", {{"query", "outside"}}), "No matching notes.");

    EXPECT_EQ(tools.run("read_note", {{"path", "Inbox.md"}}), "# Inbox\nBuy oat milk\n");
    EXPECT_EQ(tools.run("read_note", {{"path", "leak.md"}}), "Error: path leaves the notes folder: leak.md");
    EXPECT_EQ(tools.run("read_note", {{"path", "Missing.md"}}), "Error: note not found: Missing.md");
    EXPECT_EQ(tools.run("read_note", {{"path", "projects"}}), "Error: not a note file: projects");
    EXPECT_EQ(tools.run("read_note", {{"path", 7}}), "Error: a path is required");
    // Of the five read_note calls above, only the one for Inbox.md succeeded.
    EXPECT_EQ(tools.notes_file_count(), 1u);
}

TEST(VaultTools, WriteAndAppendGoThroughTheNotePrimitives) {
    Vault vault;
    // Gives the hidden folder a name without a dot, so "dotted/x.md" is refused only if the check
    // looks at the resolved path.
    fs::create_directory_symlink(vault.notes / ".git", vault.notes / "dotted");
    ::chmod((vault.notes / "Inbox.md").c_str(), 0600);
    VaultTools tools(vault.notes, false);
    struct Case {
        const char* tool;
        const char* path;
        const char* content;
        std::string answer;
    };
    const std::string hidden = "Error: notes are not written into hidden folders or under hidden names (starting with \".\"): ";
    // The rows run in order against one vault: the append to New/Idea.md needs the write before
    // it. Success answers name the resolved note (alias.md gives projects/Garden.md), while
    // refusals repeat the path as it was passed. In "./..md" the file name is "..md", a hidden
    // name and not a step to the parent.
    const Case cases[] = {
        {"write_note", "New/Idea.md", "# Idea\n", "Wrote New/Idea.md"},
        {"append_note", "New/Idea.md", "More", "Appended to New/Idea.md"},
        {"append_note", "Fresh.md", "first", "Appended to Fresh.md"},
        {"append_note", "Inbox.md", "- eggs\n", "Appended to Inbox.md"},
        {"write_note", "alias.md", "Garden rewritten\n", "Wrote projects/Garden.md"},
        {"write_note", "leak.md", "x", "Error: path leaves the notes folder: leak.md"},
        {"write_note", "../secret.md", "x", "Error: path leaves the notes folder: ../secret.md"},
        {"append_note", "up/secret.md", "x", "Error: path leaves the notes folder: up/secret.md"},
        {"write_note", "notes.txt", "x", "Error: only Markdown notes (.md) can be written: notes.txt"},
        {"write_note", "projects", "x", "Error: only Markdown notes (.md) can be written: projects"},
        // Hidden folders and names, however the path reaches them.
        {"write_note", ".halvo/x.md", "x", hidden + ".halvo/x.md"},
        {"append_note", ".halvo/x.md", "x", hidden + ".halvo/x.md"},
        {"write_note", "projects/../.git/y.md", "x", hidden + "projects/../.git/y.md"},
        {"write_note", "projects/.drafts/z.md", "x", hidden + "projects/.drafts/z.md"},
        {"write_note", ".hidden.md", "x", hidden + ".hidden.md"},
        {"write_note", "./..md", "x", hidden + "./..md"},
        {"write_note", "dotted/x.md", "x", hidden + "dotted/x.md"},
        {"write_note", "projects/./Plan.md", "# Plan\n", "Wrote projects/Plan.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.path);
        EXPECT_EQ(tools.run(c.tool, {{"path", c.path}, {"content", c.content}}), c.answer);
    }
    EXPECT_EQ(tools.run("write_note", {{"path", "x.md"}}), "Error: content is required");
    // Appending puts a blank line between old and new text: "# Idea\n" plus "More" becomes "#
    // Idea\n\nMore". Fresh.md did not exist, so it starts with no separator.
    EXPECT_EQ(read_file(vault.notes / "New" / "Idea.md"), "# Idea\n\nMore");
    EXPECT_EQ(read_file(vault.notes / "Fresh.md"), "first");
    EXPECT_EQ(read_file(vault.notes / "Inbox.md"), "# Inbox\nBuy oat milk\n\n- eggs\n");
    struct stat st {};
    ASSERT_EQ(::stat((vault.notes / "Inbox.md").c_str(), &st), 0);
    // The append must keep the mode set at the start of the test, even if the file is replaced on
    // the way.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Writing through alias.md changes the target and leaves the link a link.
    EXPECT_TRUE(fs::is_symlink(vault.notes / "alias.md"));
    EXPECT_EQ(read_file(vault.notes / "projects" / "Garden.md"), "Garden rewritten\n");
    EXPECT_EQ(read_file(vault.dir / "secret.md"), "outside the vault\n");
    // Saved paths stand in the order of first writing, each once: New/Idea.md was written and then
    // appended to, yet has one entry. Refused calls add none.
    EXPECT_EQ(tools.saved_note_paths(),
              (std::vector<std::string>{"New/Idea.md", "Fresh.md", "Inbox.md", "projects/Garden.md", "projects/Plan.md"}));
    // A refused write must not leave even the parent folder behind.
    EXPECT_FALSE(fs::exists(vault.notes / ".halvo"));
    EXPECT_FALSE(fs::exists(vault.notes / ".hidden.md"));
    EXPECT_FALSE(fs::exists(vault.notes / "..md"));
    EXPECT_FALSE(fs::exists(vault.notes / ".git" / "x.md"));
}

// A note a tool writes is never larger than the limit, appended text included; past it nothing
// is written.
TEST(VaultTools, WrittenNotesStayWithinTheSizeLimit) {
    Vault vault;
    VaultTools tools(vault.notes, false);
    // Exactly the limit is accepted and one byte more is refused. The later append of "more" is
    // short by itself, so it fails only because the existing text is counted with it.
    const std::string full(k_max_written_note_bytes, 'a');
    const std::string limit_error = "the text is longer than the 4 MiB limit";
    EXPECT_EQ(tools.run("write_note", {{"path", "Full.md"}, {"content", full}}), "Wrote Full.md");
    EXPECT_EQ(tools.run("write_note", {{"path", "Big.md"}, {"content", full + "a"}}),
              "Error: could not write Big.md: " + limit_error);
    EXPECT_FALSE(fs::exists(vault.notes / "Big.md"));
    EXPECT_EQ(tools.run("append_note", {{"path", "Full.md"}, {"content", "more"}}),
              "Error: could not write Full.md: " + limit_error);
    EXPECT_EQ(fs::file_size(vault.notes / "Full.md"), k_max_written_note_bytes);
    EXPECT_EQ(tools.saved_note_paths(), std::vector<std::string>{"Full.md"});
}

TEST(VaultTools, ANewNeverReplacesWhatAppearedMeanwhile) {
    Vault vault;
    VaultTools tools(vault.notes, false);
    // The hook creates the target just before the tool puts its new note there, imitating another
    // program that wins the race. The tool must then fail and keep the other file.
    set_note_placement_hook([&](const fs::path& target) { write_file(target, "the user's own\n"); });
    EXPECT_EQ(tools.run("write_note", {{"path", "Race.md"}, {"content", "model text"}}),
              "Error: could not write Race.md: File exists");
    // The hook is set through a free function and not on `tools`, so it has to be cleared before
    // other tests write notes. The check above is an EXPECT, which lets the test reach this line
    // even when it fails.
    set_note_placement_hook(nullptr);
    EXPECT_EQ(read_file(vault.notes / "Race.md"), "the user's own\n");
    EXPECT_TRUE(tools.saved_note_paths().empty());
    // The separator is filled up to two newlines, not added blindly: "x" gets two, "x\n" one,
    // "x\n\n" none, and empty text stays without any.
    EXPECT_EQ(appended_text("", "a"), "a");
    EXPECT_EQ(appended_text("x", "a"), "x\n\na");
    EXPECT_EQ(appended_text("x\n", "a"), "x\n\na");
    EXPECT_EQ(appended_text("x\n\n", "a"), "x\n\na");
}

TEST(VaultTools, DeterministicRunsGetNoSearchTool) {
    Vault vault;
    VaultTools tools(vault.notes, false);
    // The `false` given to the constructor removes the search tool from the offered specs, and
    // run() must agree by treating the name as unknown.
    for (const auto& spec : tools.specs()) EXPECT_NE(spec.name, "search_notes");
    EXPECT_EQ(tools.run("search_notes", {{"query", "milk"}}), "Error: unknown tool: search_notes");
}

TEST(VaultTools, CutsToUnicodeScalarValues) {
    struct Case {
        const char* text;
        uint64_t max;
        const char* want;
    };
    // The limit counts characters, not bytes: 2 keeps "h" and the two-byte character after it,
    // three bytes in all. A limit of 0 means no cut. In these literals a letter from a to f
    // straight after an escape would be read as part of it.
    const Case cases[] = {
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {"h\xC3\xA9llo", 0, "h\xC3\xA9llo"},
        {"abc", 3, "abc"},
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cut_to_chars(c.text, c.max), c.want);
    }
    // Seven bytes, in characters of one, two and four bytes.
    EXPECT_EQ(count_chars("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

}  // namespace
}  // namespace halvo::sidecar
