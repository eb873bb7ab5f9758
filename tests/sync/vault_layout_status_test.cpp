// The layout status reply over fixture vaults, and its JSON shape.
#include "sync/vault_layout_status.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Builds small vaults under a temporary base folder, asks for the layout status of one of them,
// and compares the reply either as a whole line of JSON text or field by field. The fixture
// supplies the base folder and a configuration; a test first writes folders and stores any
// preferences, then calls status_json, which hands all three to the status function and converts
// the answer. The folder text passed in matters twice: it locates the vault, and it is the key
// under which a stored preference is found.
HalvoConfig configured(const std::string& notes_dir) {
    HalvoConfig config;
    config.notesDir = notes_dir;
    return config;
}

// A base folder holding one vault per fixture, configured by relative text as the UI does.
class VaultLayoutStatusTest : public ::testing::Test {
protected:
    // The folder is created before its files, so an empty list still leaves a real, empty vault;
    // that is how "empty" differs from "missing". Every file holds the same byte, because the
    // cases here differ only in names.
    void make_vault(const std::string& name, std::initializer_list<const char*> files) {
        fs::create_directories(base / name);
        for (const char* file : files) write_file(base / name / file, "x");
    }
    // An empty optional leaves the choice of folder to config.notesDir. The ordered JSON type
    // keeps keys in insertion order, which is what lets a test compare the dumped text literally.
    nlohmann::ordered_json status_json(const std::optional<std::string>& notes_dir) {
        return to_json(get_vault_layout_status(config, base.path(), notes_dir));
    }

    TempDir base;
    HalvoConfig config = configured("managed");
};

// No preference is stored here, so every row has a null explicitMode and the "auto" format; mode
// and effective format follow from detection alone.
TEST_F(VaultLayoutStatusTest, FixtureVaults) {
    make_vault("managed", {"notes/idea.md", "daily/2024/05/2024-05-17.md"});
    make_vault("obsidian", {".obsidian/app.json", "2024-05-17.md", "2024-05-18.md"});
    make_vault("logseq", {"journals/2024_05_17.md", "pages/topic.md", "logseq/config.edn"});
    make_vault("empty", {});
    make_vault("loop", {"inbox/first.md"});
    make_vault("folders", {"Projects/Plan.md", "Areas/x.md"});
    // loop/inbox/again leads back to loop, so a walk that followed links without remembering
    // folders would go round through inbox/again/inbox/again.
    fs::create_directory_symlink(base / "loop", base / "loop" / "inbox" / "again");

    struct Case {
        const char* notes_dir;
        const char* want;
    };
    // In the "obsidian" row the .obsidian folder gives the style, the style without a preference
    // gives preserve_existing, and "auto" then resolves to obsidian. "empty" and "missing" differ
    // only in notesDir: a folder that does not exist gets an ordinary reply, not an error.
    const Case cases[] = {
        {"managed",
         R"({"notesDir":"managed","mode":"halvo_managed","explicitMode":null,"dailyNoteFormat":"auto",)"
         R"("effectiveDailyNoteFormat":"halvo","detectedStyle":"halvo_managed",)"
         R"("detectedLabel":"Halvo-managed layout","hasExistingNotes":true})"},
        {"obsidian",
         R"({"notesDir":"obsidian","mode":"preserve_existing","explicitMode":null,"dailyNoteFormat":"auto",)"
         R"("effectiveDailyNoteFormat":"obsidian","detectedStyle":"obsidian",)"
         R"("detectedLabel":"Obsidian-style vault","hasExistingNotes":true})"},
        {"logseq",
         R"({"notesDir":"logseq","mode":"preserve_existing","explicitMode":null,"dailyNoteFormat":"auto",)"
         R"("effectiveDailyNoteFormat":"logseq","detectedStyle":"logseq",)"
         R"("detectedLabel":"Logseq-style vault","hasExistingNotes":true})"},
        {"empty",
         R"({"notesDir":"empty","mode":"halvo_managed","explicitMode":null,"dailyNoteFormat":"auto",)"
         R"("effectiveDailyNoteFormat":"halvo","detectedStyle":"unknown",)"
         R"("detectedLabel":"Unknown layout","hasExistingNotes":false})"},
        {"missing",
         R"({"notesDir":"missing","mode":"halvo_managed","explicitMode":null,"dailyNoteFormat":"auto",)"
         R"("effectiveDailyNoteFormat":"halvo","detectedStyle":"unknown",)"
         R"("detectedLabel":"Unknown layout","hasExistingNotes":false})"},
        // Notes only in folders without a marker name: the layout the user has is kept.
        {"loop",
         R"({"notesDir":"loop","mode":"preserve_existing","explicitMode":null,"dailyNoteFormat":"auto",)"
         R"("effectiveDailyNoteFormat":"obsidian","detectedStyle":"unknown",)"
         R"("detectedLabel":"Unknown layout","hasExistingNotes":true})"},
        {"folders",
         R"({"notesDir":"folders","mode":"preserve_existing","explicitMode":null,"dailyNoteFormat":"auto",)"
         R"("effectiveDailyNoteFormat":"obsidian","detectedStyle":"unknown",)"
         R"("detectedLabel":"Unknown layout","hasExistingNotes":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes_dir);
        EXPECT_EQ(status_json(std::string(c.notes_dir)).dump(), c.want);
    }
}

TEST_F(VaultLayoutStatusTest, ConfiguredFolderWhenNoArgument) {
    make_vault("managed", {"notes/idea.md"});
    const auto reply = status_json(std::nullopt);
    // The reply repeats the configured text, not the path joined to the base folder.
    EXPECT_EQ(reply["notesDir"], "managed");
    EXPECT_EQ(reply["detectedStyle"], "halvo_managed");
}

TEST_F(VaultLayoutStatusTest, AbsoluteFolderTextIsTakenUnchanged) {
    // A second temporary folder, not a child of base: the logseq style is found only if the
    // absolute text itself is used as the folder.
    TempDir elsewhere;
    write_file(elsewhere / "journals" / "2024_05_17.md", "x");
    const auto reply = status_json(elsewhere.path().string());
    EXPECT_EQ(reply["notesDir"], elsewhere.path().string());
    EXPECT_EQ(reply["detectedStyle"], "logseq");
}

TEST_F(VaultLayoutStatusTest, StoredPreferenceIsReportedBesideTheEffectiveFormat) {
    make_vault("logseq", {"journals/2024_05_17.md"});
    config.ui.vaultLayoutPreferences = {
        {"logseq", VaultLayoutMode::HalvoManaged, DailyNoteFormat::Logseq},
        {"other", VaultLayoutMode::PreserveExisting, DailyNoteFormat::Auto},
    };
    const auto reply = status_json(std::string("logseq"));
    EXPECT_EQ(reply["mode"], "halvo_managed");
    EXPECT_EQ(reply["explicitMode"], "halvo_managed");
    EXPECT_EQ(reply["dailyNoteFormat"], "logseq");
    // The managed mode fixes the format to halvo, whatever is stored or detected; the stored
    // "logseq" shows up only in dailyNoteFormat.
    EXPECT_EQ(reply["effectiveDailyNoteFormat"], "halvo");
    EXPECT_EQ(reply["detectedStyle"], "logseq");

    // An empty existing folder with a stored "auto" preference resolves the format from "unknown".
    make_vault("other", {});
    const auto other = status_json(std::string("other"));
    // Without the stored preference this empty folder would be halvo_managed, as the "empty" row
    // of FixtureVaults shows.
    EXPECT_EQ(other["mode"], "preserve_existing");
    EXPECT_EQ(other["explicitMode"], "preserve_existing");
    EXPECT_EQ(other["effectiveDailyNoteFormat"], "obsidian");
}

TEST_F(VaultLayoutStatusTest, AFolderOfNotesTakesTheManagedLayoutOnlyWhenTheUserChoseIt) {
    make_vault("folders", {"Projects/Plan.md", "Areas/x.md"});
    config.ui.vaultLayoutPreferences = {{"folders", VaultLayoutMode::HalvoManaged, DailyNoteFormat::Halvo}};
    const auto reply = status_json(std::string("folders"));
    EXPECT_EQ(reply["mode"], "halvo_managed");
    EXPECT_EQ(reply["explicitMode"], "halvo_managed");
    EXPECT_EQ(reply["effectiveDailyNoteFormat"], "halvo");
    // A preference changes the mode but not what detection reports about the folder.
    EXPECT_EQ(reply["hasExistingNotes"], true);
}

TEST_F(VaultLayoutStatusTest, PreferenceFoundOnlyUnderTheExactArgumentText) {
    make_vault("logseq", {"journals/2024_05_17.md"});
    // Stored under the resolved path, but the UI asks by relative text: not found.
    config.ui.vaultLayoutPreferences = {
        {(base / "logseq").string(), VaultLayoutMode::HalvoManaged, DailyNoteFormat::Auto}};
    auto reply = status_json(std::string("logseq"));
    EXPECT_TRUE(reply["explicitMode"].is_null());
    EXPECT_EQ(reply["mode"], "preserve_existing");

    // Same configuration and same folder as above; only the argument text changed, and now it
    // equals the stored key.
    reply = status_json((base / "logseq").string());
    EXPECT_EQ(reply["explicitMode"], "halvo_managed");
    EXPECT_EQ(reply["mode"], "halvo_managed");
}

}  // namespace
}  // namespace halvo
