/*
 * Checks which path get_notes_dir answers for a configured notes folder. Each case builds a fresh
 * app without an open database, calls the command and compares the JSON text of the answer.
 */
#include "commands/attachment_commands.h"

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "config/config_file.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

TEST(AttachmentCommands, NotesDirIsTheConfiguredFolderResolvedAgainstTheDataFolder) {
    struct Case {
        std::string notes_dir;
        std::string want;  // with "<data>" standing for the data folder
    };
    // An absolute path is kept and a relative one is joined to the data folder without tidying "."
    // or "..". The bytes FF and FE are not UTF-8, so each comes back as U+FFFD, the bytes EF BF
    // BD.
    const Case cases[] = {
        {"/home/me/vault", "/home/me/vault"},
        {"./notes", "<data>/./notes"},
        {"notes/../vault", "<data>/notes/../vault"},
        {"caf\xC3\xA9", "<data>/caf\xC3\xA9"},
        {"bad\xFF\xFEname", "<data>/bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes_dir);
        testing::TestApp t;
        HalvoConfig config = default_config();
        config.notesDir = c.notes_dir;
        t.app->states().manage(std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, config));
        CommandTable table;
        register_attachment_commands(table);
        auto answer = t.call(table, "get_notes_dir");
        ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
        std::string want = c.want;
        // The marker is six bytes long, so "<data>/./notes" keeps "/./notes" after the real
        // folder.
        if (want.rfind("<data>", 0) == 0) want = dir.path().string() + want.substr(6);
        EXPECT_EQ(answer.text, nlohmann::json(want).dump());
    }
}

}  // namespace
}  // namespace halvo
