// set_config's database reopen with the real index database: a new dbPath is created and
// migrated; a path that cannot be opened is refused and the connection in force stays usable.
#include "commands/app_wiring.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "commands/config_commands.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

int64_t schema_version(sqlite3& db) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(&db, "SELECT max(version) FROM schema_version", -1, &statement, nullptr);
    int64_t version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return version;
}

std::string database_file(sqlite3& db) { return sqlite3_db_filename(&db, "main"); }

TEST(AppWiring, SetConfigReopensTheIndexDatabase) {
    TempDir dir;
    testing::TestApp t;
    fill_index_hooks(t.app->hooks());
    HalvoConfig config = default_config();
    config.notesDir = (dir / "vault").string();
    config.dbPath = "first.db";
    auto state = std::make_shared<AppState>(config_file_path(dir.path()), dir.path(),
                                            open_startup_connection(config, dir.path()), config);
    t.app->states().manage(state);
    register_idle_state(*t.app);
    CommandTable table;
    register_config_commands(table);
    ASSERT_TRUE(state->has_db());

    auto set = [&](const HalvoConfig& c) { return t.call(table, "set_config", "{\"config\":" + write_config_compact(c) + "}"); };

    config.dbPath = (dir / "nested" / "second.db").string();
    auto answer = set(config);
    ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
    ASSERT_OK(state->with_db([&](sqlite3& db) -> Result<void> {
        EXPECT_EQ(schema_version(db), 10);
        EXPECT_EQ(database_file(db), (dir / "nested" / "second.db").string());
        return {};
    }));

    config.dbPath = (dir / "a-file" / "third.db").string();
    testing::write_file(dir / "a-file", "not a folder");
    answer = set(config);
    ASSERT_EQ(answer.kind, Answer::Kind::Reject);
    EXPECT_EQ(answer.text, "creating db dir " + (dir / "a-file").string());
    ASSERT_OK(state->with_db([&](sqlite3& db) -> Result<void> {
        EXPECT_EQ(database_file(db), (dir / "nested" / "second.db").string());
        EXPECT_EQ(schema_version(db), 10);
        return {};
    }));
    EXPECT_EQ(state->copy_config()->dbPath, (dir / "nested" / "second.db").string());
}

}  // namespace
}  // namespace halvo
