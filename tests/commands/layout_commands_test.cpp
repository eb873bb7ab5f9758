/*
 * Asks get_vault_layout_status about the configured notes folder, then about a folder named in the
 * call, and last with an argument of the wrong type. One app state built on a temporary folder
 * serves all three calls.
 */
#include "commands/layout_commands.h"

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "config/config_file.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

TEST(LayoutCommands, StatusOfTheConfiguredOrGivenFolder) {
    TempDir dir;
    testing::write_file(dir / "obsidian" / ".obsidian" / "app.json", "{}");
    testing::write_file(dir / "obsidian" / "2024-05-17.md", "# day\n");
    testing::TestApp t;
    HalvoConfig config = default_config();
    // A relative name: the note is only found if it is resolved against the temporary folder given
    // to AppState. The reply still shows the name as configured.
    config.notesDir = "obsidian";
    t.app->states().manage(std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, config));
    CommandTable table;
    register_layout_commands(table);

    auto answer = t.call(table, "get_vault_layout_status");
    ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
    EXPECT_EQ(answer.text,
              "{\"notesDir\":\"obsidian\",\"mode\":\"preserve_existing\",\"explicitMode\":null,\"dailyNoteFormat\":\"auto\","
              "\"effectiveDailyNoteFormat\":\"obsidian\",\"detectedStyle\":\"obsidian\",\"detectedLabel\":\"Obsidian-style "
              "vault\",\"hasExistingNotes\":true}");

    // This folder is never created, so a missing folder has to resolve with no notes rather than
    // reject.
    answer = t.call(table, "get_vault_layout_status", "{\"notesDir\":\"" + (dir / "empty").string() + "\"}");
    ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
    EXPECT_NE(answer.text.find("\"hasExistingNotes\":false"), std::string::npos) << answer.text;

    answer = t.call(table, "get_vault_layout_status", "{\"notesDir\":5}");
    EXPECT_EQ(answer.kind, Answer::Kind::Reject);
    EXPECT_EQ(answer.text,
              "invalid args `notesDir` for command `get_vault_layout_status`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace halvo
