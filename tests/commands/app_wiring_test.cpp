// set_config's database reopen with the real index database: a new dbPath is created and
// migrated; a path that cannot be opened is refused and the connection in force stays usable.
#include "commands/app_wiring.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "attachment_store/portable_store.h"
#include "commands/attachment_sync_commands.h"
#include "commands/command_test_support.h"
#include "commands/config_commands.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

// max() yields one row even over an empty table, where its NULL reads as 0. So -1 means the query
// itself failed, for example on a missing table: the statement stays null, stepping it gives no
// row, and finalizing null does nothing.
int64_t schema_version(sqlite3& db) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(&db, "SELECT max(version) FROM schema_version", -1, &statement, nullptr);
    int64_t version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return version;
}

// Copied into a string because SQLite owns the returned text, and set_config may replace the
// connection it belongs to.
std::string database_file(sqlite3& db) { return sqlite3_db_filename(&db, "main"); }

// The application state over `config` with its index open, managed by the app, and the
// configuration commands in `table`.
std::shared_ptr<AppState> manage_app_state(testing::TestApp& t, const TempDir& dir, const HalvoConfig& config,
                                           CommandTable& table) {
    // The caller shares this object with the commands, so a test can send a command and then look
    // at its effect on the connection and configuration directly.
    auto state = std::make_shared<AppState>(config_file_path(dir.path()), dir.path(),
                                            open_startup_connection(config, dir.path()), config);
    t.app->states().manage(state);
    register_idle_state(*t.app);
    register_config_commands(table);
    return state;
}

TEST(AppWiring, SetConfigReopensTheIndexDatabase) {
    TempDir dir;
    testing::TestApp t;
    fill_index_hooks(t.app->hooks());
    HalvoConfig config = default_config();
    config.notesDir = (dir / "vault").string();
    config.dbPath = "first.db";
    CommandTable table;
    auto state = manage_app_state(t, dir, config, table);
    ASSERT_TRUE(state->has_db());

    auto set = [&](const HalvoConfig& c) { return t.call(table, "set_config", "{\"config\":" + write_config_compact(c) + "}"); };

    // The folder "nested" does not exist yet, so it has to be created before SQLite can create the
    // file in it.
    config.dbPath = (dir / "nested" / "second.db").string();
    auto answer = set(config);
    ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
    ASSERT_OK(state->with_db([&](sqlite3& db) -> Result<void> {
        // A new file has no tables, so version 11 can come only from the migrations; the file name
        // shows that the connection itself was swapped.
        EXPECT_EQ(schema_version(db), 11);
        EXPECT_EQ(database_file(db), (dir / "nested" / "second.db").string());
        return {};
    }));

    // a-file is a plain file, so no directory can be made at that path and the reopen fails before
    // there is a database to open.
    config.dbPath = (dir / "a-file" / "third.db").string();
    testing::write_file(dir / "a-file", "not a folder");
    answer = set(config);
    ASSERT_EQ(answer.kind, Answer::Kind::Reject);
    EXPECT_EQ(answer.text, "creating db dir " + (dir / "a-file").string());
    ASSERT_OK(state->with_db([&](sqlite3& db) -> Result<void> {
        EXPECT_EQ(database_file(db), (dir / "nested" / "second.db").string());
        EXPECT_EQ(schema_version(db), 11);
        return {};
    }));
    // The setting has to stay in step with the connection: a refused path kept here would name a
    // database that is not in use.
    EXPECT_EQ(state->copy_config()->dbPath, (dir / "nested" / "second.db").string());
}

// A move to another notes folder in the settings brings that vault's attachments into the index
// at once, in place of the previous vault's: until the next start, search and answers showed the
// previous vault's attachments and none of the new one's.
TEST(AppWiring, AMoveToAnotherNotesFolderBringsItsAttachmentsIntoTheIndex) {
    TempDir dir;
    testing::TestApp t;
    fill_index_hooks(t.app->hooks());
    sync_attachments_when_notes_dir_changes(t.app);
    const auto first = dir / "first", second = dir / "second vault";
    // The hash is one character repeated 64 times, not the digest of the text, so ids are known in
    // advance: 'a' gives "att_" and 24 letters a. EXPECT_OK is needed because an ASSERT macro
    // cannot stand in a lambda that returns a value.
    const auto stored = [](const std::filesystem::path& vault, char digit, const std::string& text) {
        PortableAttachmentRecord r;
        r.fileHash = std::string(64, digit);
        r.id = "att_" + r.fileHash.substr(0, 24);
        r.relativePath = "assets/" + std::string(1, digit) + ".txt";
        r.originalName = std::string(1, digit) + ".txt";
        r.mimeType = "text/plain";
        r.createdAt = "2026-01-01T00:00:00+00:00";
        EXPECT_OK(write_portable_attachment(vault, r, text, {}));
        return r.id;
    };
    const std::string a = stored(first, 'a', "first words"), b = stored(second, 'b', "second words");
    HalvoConfig config = default_config();
    config.notesDir = first.string();
    config.dbPath = "index.db";
    CommandTable table;
    auto state = manage_app_state(t, dir, config, table);
    ASSERT_OK(run_portable_attachment_sync(*state));
    const auto ids = [&] {
        std::vector<std::string> found;
        EXPECT_OK(state->with_db([&](sqlite3& db) -> Result<void> {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(&db, "SELECT id FROM attachments ORDER BY id", -1, &statement, nullptr);
            // The column text is valid just until the next step, so it is copied into the vector
            // at once.
            while (sqlite3_step(statement) == SQLITE_ROW)
                found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            sqlite3_finalize(statement);
            return {};
        }));
        return found;
    };
    ASSERT_EQ(ids(), std::vector<std::string>{a});

    // The second turn goes back to the first folder, so its attachment has to return after having
    // been dropped from the index.
    for (const auto& [folder, want] : {std::pair{second, b}, std::pair{first, a}}) {
        SCOPED_TRACE(folder.string());
        config.notesDir = folder.string();
        auto answer = t.call(table, "set_config", "{\"config\":" + write_config_compact(config) + "}");
        ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
        // The sync runs as a background task, so reading the ids without this wait could still
        // show the previous vault.
        t.tasks->wait_idle();
        EXPECT_EQ(ids(), std::vector<std::string>{want});
    }
    EXPECT_FALSE(std::filesystem::exists(portable_record_path(second, std::string(64, 'a'))));
}

}  // namespace
}  // namespace halvo
