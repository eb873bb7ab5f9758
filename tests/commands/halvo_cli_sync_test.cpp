// The built halvo-cli running the sync commands against a vault folder and a database file.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "state/vault_lock.h"
#include "support/cli_runner.h"
#include "support/held_in_child.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Maps the full path of each regular file to its bytes, so comparing two snapshots catches edited,
// added, removed and renamed files alike. Folders are not recorded, so a new empty folder goes
// unnoticed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
    return files;
}

// Each test gets its own temporary folder, with the configuration under data and, where a test
// makes one, the vault beside it. Keeping them apart means that the configuration and the database
// never show up in a snapshot of the vault.
class HalvoCliSyncTest : public ::testing::Test {
protected:
    // The path goes into the JSON text unescaped, so it must hold no quote or backslash. The vault
    // folder itself is not created here.
    void configure(const fs::path& vault) {
        write_file(m_temp / "data" / ".halvo.json",
                   R"({"notesDir": ")" + vault.string() + R"(", "dbPath": "index.db"})");
    }
    CliRun run_cli(const std::string& command, const std::string& payload = "") {
        return run_halvo_cli(m_temp.path(), m_temp / "data", command, payload);
    }
    TempDir m_temp;
};

TEST_F(HalvoCliSyncTest, SyncOfAPreservedVaultChangesNoByte) {
    const fs::path vault = m_temp / "vault";
    fs::create_directories(vault / ".obsidian");
    write_file(vault / ".obsidian" / "app.json", "{}");
    // The notes hold what a rewrite would tend to normalise: quoted front matter, CRLF line ends,
    // trailing spaces, a repeated block id and an empty file.
    write_file(vault / "Daily" / "2024-05-01.md", "---\ntags: daily\nsome: 'quoted'\n---\n# Day\n- [ ] task\n");
    write_file(vault / "Ideas" / "idea.md", "Paragraph with [[Day]] and #tag\r\nsecond line  \r\n");
    write_file(vault / "dup.md", "Same id <!-- id:blk_1 -->\n\nSame id again <!--id:blk_1-->\n");
    write_file(vault / "empty.md", "");
    configure(vault);
    const auto before = snapshot(vault);

    CliRun first = run_cli("sync");
    ASSERT_EQ(first.status, 0) << first.err;
    // The four Markdown files count as added, the empty one included, while app.json does not. The
    // text after errors is left unchecked.
    EXPECT_NE(first.out.find(R"({"added":4,"updated":0,"removed":0,"errors":[])"), std::string::npos) << first.out;
    CliRun second = run_cli("sync");
    ASSERT_EQ(second.status, 0) << second.err;
    // The first run filled the database, so the same four files now count as neither added nor
    // updated.
    EXPECT_NE(second.out.find(R"({"added":0,"updated":0,"removed":0,"errors":[])"), std::string::npos) << second.out;
    EXPECT_EQ(snapshot(vault), before);
}

// A folder of notes kept in plain subfolders, as another editor leaves it: with no stored choice
// the first sync and an unchanged save leave every byte and path; the managed layout, when the
// user chose it, converts the notes as before.
TEST_F(HalvoCliSyncTest, AFolderOfNotesInSubfoldersIsConvertedOnlyWhenTheUserChoseTheManagedLayout) {
    // Comments, odd spacing and an inline list in the front matter, plus a hard break in the body,
    // would be lost or altered if the note were parsed and written out again.
    const std::string plan =
        "---\n# planning notes\nstatus: active   # still going\ntitle: Plan\naliases: [plan]\n---\n"
        "First line  \nsecond line after a hard break  \n\n- [ ] a task\n";
    struct Case {
        const char* preference;  // the stored layout choice, or none
        const char* mode;        // get_vault_layout_status's mode
        bool files_kept;         // byte for byte after sync and save
        const char* saved_path;  // the filePath of the unchanged save
    };
    const Case cases[] = {
        {nullptr, "preserve_existing", true, "Projects/Plan.md"},
        {"halvo_managed", "halvo_managed", false, "notes/Plan.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A folder per case, not m_temp, so the second case starts from unconverted notes and an
        // empty database.
        TempDir temp;
        const fs::path vault = temp / "vault";
        write_file(vault / "Projects" / "Plan.md", plan);
        write_file(vault / "Areas" / "x.md", "---\nz: 1\na: 2  # kept\n---\nSome text  \nnext\n");
        nlohmann::json config = {{"notesDir", vault.string()}, {"dbPath", "index.db"}};
        // Without a preference the ui key is left out altogether, which is the case of a user who
        // never chose.
        if (c.preference)
            config["ui"]["vaultLayoutPreferences"] = {{{"notesDir", vault.string()}, {"mode", c.preference}, {"dailyNoteFormat", "auto"}}};
        write_file(temp / "data" / ".halvo.json", config.dump());
        // A failed command is recorded and gives null JSON. EXPECT is used because the ASSERT
        // macros can return only from a void function, and this lambda returns a value.
        const auto run = [&](const std::string& command, const std::string& payload = "") {
            CliRun done = run_halvo_cli(temp.path(), temp / "data", command, payload);
            EXPECT_EQ(done.status, 0) << command << ": " << done.err;
            return done.status == 0 ? nlohmann::json::parse(done.out) : nlohmann::json();
        };
        const auto before = snapshot(vault);

        EXPECT_EQ(run("get_vault_layout_status")["mode"], c.mode);
        EXPECT_EQ(run("sync")["added"], 2);
        // One comparison serves both cases: the preserved vault must be equal, and the managed one
        // must differ, which proves that the conversion took place.
        EXPECT_EQ(snapshot(vault) == before, c.files_kept);
        const auto pages = run("list_pages");
        // The page id is not known beforehand, so the page is looked up by its title text.
        const auto found = std::find_if(pages.begin(), pages.end(), [](const auto& p) { return p["content"] == "Plan"; });
        ASSERT_NE(found, pages.end()) << pages.dump();
        const auto source = run("get_note_source", nlohmann::json{{"pageId", (*found)["id"]}}.dump());
        // Sends back the title, tags and body just read, with the hash that came with them, so
        // this is a save without an edit.
        const auto saved = run("save_note_source", nlohmann::json{{"input",
                                                                   {{"pageId", source["pageId"]},
                                                                    {"title", source["title"]},
                                                                    {"tags", source["tags"]},
                                                                    {"body", source["body"]},
                                                                    {"expectedHash", source["contentHash"]}}}}
                                                       .dump());
        EXPECT_EQ(saved["filePath"], c.saved_path);
        if (c.files_kept) {
            // Both notes stay where they are; the other note keeps every byte.
            const auto after = snapshot(vault);
            // Paths are compared apart from the bytes. A map iterates in key order, so the two
            // lists line up without sorting.
            std::vector<std::string> paths_before, paths_after;
            for (const auto& [path, bytes] : before) paths_before.push_back(path);
            for (const auto& [path, bytes] : after) paths_after.push_back(path);
            EXPECT_EQ(paths_after, paths_before);
            EXPECT_EQ(after.at((vault / "Areas" / "x.md").string()), before.at((vault / "Areas" / "x.md").string()));
        }
    }
}

// A child process holding the vault claim as the desktop application does, until destroyed.
struct ClaimingChild : testing::HeldInChild {
    // The claim is taken in another process, whose pid the test can then look for in the refusal.
    explicit ClaimingChild(const fs::path& vault)
        : HeldInChild([&] {
              auto claim = acquire_vault_lock(vault);
              // Let go of, not released: the claim is held until the child ends.
              return claim.ok() && claim.value() && claim.value().release() != nullptr;
          }) {}
};

TEST_F(HalvoCliSyncTest, WritersWaitForTheVaultClaimReadersDoNot) {
    const fs::path vault = m_temp / "vault";
    write_file(vault / "note.md", "A paragraph\n");
    configure(vault);
    {
        // The inner block sets how long the claim lasts: the child ends at its closing brace,
        // before the last sync runs.
        ClaimingChild app(vault);
        // A writing command exits with status 1 while the claim is held; it does not block until
        // the vault is free.
        for (const char* command : {"sync", "reindex", "sync_preserving_files"}) {
            CliRun run = run_cli(command);
            EXPECT_EQ(run.status, 1) << command;
            EXPECT_NE(run.err.find("Failed to start Halvo because the vault is in use: vault is already owned by "
                                   "another Halvo process ({\"owner\":\"desktop\",\"pid\":" + std::to_string(app.pid())),
                      std::string::npos)
                << run.err;
        }
        // The refused commands must also have left the note as it was.
        EXPECT_EQ(read_file(vault / "note.md"), "A paragraph\n");
        // Runs while the child still holds the claim, so success shows that reading the
        // configuration does not need it.
        CliRun reader = run_cli("get_config");
        EXPECT_EQ(reader.status, 0) << reader.err;
    }
    CliRun after = run_cli("sync");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_FALSE(fs::exists(vault / ".halvo" / "owner.lock"));  // released at exit
}

TEST_F(HalvoCliSyncTest, HelpListsCommandsAndUnknownOptionsAreErrors) {
    // The binary is started directly because run_cli passes a command and a data folder, and help
    // has to work with neither.
    const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
    const std::string cli = std::string(binary_dir ? binary_dir : ".") + "/bin/halvo-cli";
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        std::FILE* pipe = ::popen(("'" + cli + "' " + flag + " 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        // pclose gives a wait status, not an exit code, so WEXITSTATUS has to unpack it.
        EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the output begins with this text.
        EXPECT_EQ(out.rfind("usage: halvo-cli", 0), 0u) << out;
        // The line breaks on both sides keep sync_preserving_files from passing for sync.
        EXPECT_NE(out.find("\n  sync\n"), std::string::npos) << out;
    }
    // The option stands where the command name belongs. Status 2 marks wrong usage, unlike the 1
    // of a command that ran and failed.
    CliRun unknown = run_cli("--verbose", "sync");
    EXPECT_EQ(unknown.status, 2) << unknown.err;
    EXPECT_EQ(unknown.err.rfind("usage: halvo-cli", 0), 0u) << unknown.err;
}

TEST_F(HalvoCliSyncTest, MissingNotesFolderFailsTheCommand) {
    // Only the configuration is written, so the vault path points at a folder that does not exist,
    // as with a drive that is not mounted.
    configure(m_temp / "not-mounted");
    for (const char* command : {"sync", "sync_preserving_files", "reindex"}) {
        CliRun run = run_cli(command);
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_NE(run.err.find("notes folder not found: " + (m_temp / "not-mounted").string()), std::string::npos)
            << run.err;
    }
    EXPECT_FALSE(fs::exists(m_temp / "not-mounted"));  // the claim creates no vault
}

}  // namespace
}  // namespace halvo::testing
