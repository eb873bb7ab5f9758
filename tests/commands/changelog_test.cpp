/*
 * Checks how changelog entries are looked up by version and how the version a user has seen is
 * stored. The lookup is tested through the command, on the embedded document, and directly, on
 * small documents with exact error texts. Marking a version goes through the application state:
 * the configuration is saved to disk, the copy in memory changes and config_changed is sent. The
 * last test makes the save fail and expects neither of the other two effects.
 */
#include "commands/changelog.h"

#include <gtest/gtest.h>

#include "commands/build_info.h"
#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "config/config_file.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::rejected;
using testing::resolved;

TEST(Changelog, TheRunningVersionHasItsEntry) {
    CommandTable table;
    register_changelog_commands(table);
    testing::TestApp t;
    Answer answer = t.call(table, "get_current_changelog_entry");
    ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
    auto entry = nlohmann::ordered_json::parse(answer.text);
    ASSERT_TRUE(entry.is_object()) << answer.text;
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "date", "title", "summary", "shortNotes", "highlights", "fixes"}));
    // Ties the changelog to the build: raising the version without adding an entry for it makes
    // this test fail.
    EXPECT_EQ(entry["version"], build_info().version);
    EXPECT_FALSE(entry["shortNotes"].empty());
    // The embedded text is the pretty form with two-space indentation.
    EXPECT_TRUE(embedded_changelog_json().starts_with("{\n  \"releases\": [\n    {\n"));
}

TEST(Changelog, EntryLookupAndDocumentRules) {
    const char* document = R"({"releases":[
        {"version":"1.1.0","date":"2026-05-01","title":"B","summary":"s","shortNotes":["n"],"highlights":["h"]},
        {"version":"1.0.0","date":"2026-04-29","title":"First","summary":"s","shortNotes":[],"extra":true},
        {"version":"1.0.0","date":"2026-04-28","title":"Second","summary":"s","shortNotes":[]}
    ],"other":1})";
    ASSERT_OK_AND_ASSIGN(auto first, changelog_entry_for(document, "1.0.0"));
    ASSERT_TRUE(first);
    // Two entries carry 1.0.0, and the earlier one in the document wins.
    EXPECT_EQ(first->title, "First");
    // highlights and fixes may be missing and are written as empty arrays, while the unknown
    // member "extra" is accepted and dropped.
    EXPECT_EQ(dump_compact(to_json(*first)),
              R"({"version":"1.0.0","date":"2026-04-29","title":"First","summary":"s","shortNotes":[],"highlights":[],"fixes":[]})");
    // "1.0" is a prefix of a listed version but matches nothing. An unknown version is an empty
    // result, not an error.
    ASSERT_OK_AND_ASSIGN(auto none, changelog_entry_for(document, "1.0"));
    EXPECT_FALSE(none);
    ASSERT_OK_AND_ASSIGN(auto padded, changelog_entry_for(document, " 1.1.0"));
    EXPECT_FALSE(padded) << "versions compare byte for byte";

    struct Case {
        const char* text;
        const char* want;
    };
    // Columns count from 1 and give the last byte read. A missing field is noticed at the closing
    // brace, so {"other":[]} reports column 12, its full length; a duplicate is noticed at the end
    // of the second key, column 37.
    const Case cases[] = {
        {R"({"releases":[{"version":"1","date":"d","title":"t","summary":"s"}]})", "missing field `shortNotes` at line 1 column 65"},
        {R"({"releases":[{"version":"1","version":"2"}]})", "duplicate field `version` at line 1 column 37"},
        {R"({"releases":[{"version":1}]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
        {R"({"other":[]})", "missing field `releases` at line 1 column 12"},
        {R"({"releases":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
        {"{", "EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = changelog_entry_for(c.text, "1");
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), c.want);
    }
}

TEST(Changelog, MarkSeenStoresTheTrimmedVersionOnce) {
    testing::TempDir dir;
    testing::TestApp t;
    // Marking a version works on the configuration alone, so the state gets no open database.
    auto state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, default_config());
    t.app->states().manage(state);
    CommandTable table;
    register_changelog_commands(table);
    auto mark = [&](const char* payload) { return t.call(table, "mark_changelog_seen", payload); };

    EXPECT_EQ(mark(R"({"version":"  0.1.0\t"})"), resolved("null"));
    EXPECT_EQ(state->copy_config()->ui.lastSeenChangelogVersion, "0.1.0");
    EXPECT_NE(testing::read_file(dir / ".halvo.json").find(R"("lastSeenChangelogVersion": "0.1.0")"), std::string::npos);
    EXPECT_EQ(t.emitter->names(), std::vector<std::string>{"config_changed"});

    // With the file gone, a second save would show by bringing it back.
    std::filesystem::remove(dir / ".halvo.json");
    EXPECT_EQ(mark(R"({"version":"0.1.0"})"), resolved("null"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".halvo.json")) << "the same version saves nothing";
    EXPECT_EQ(t.emitter->names().size(), 1u);

    // The check comes after trimming, so a version of nothing but white space counts as empty.
    EXPECT_EQ(mark(R"({"version":" \n "})"), rejected("version is required"));
    EXPECT_EQ(mark(R"({"version":"9.9.9"})"), resolved("null")) << "any version is stored, listed or not";
    EXPECT_EQ(mark("{}"), rejected("invalid args `version` for command `mark_changelog_seen`: command "
                                   "mark_changelog_seen missing required key version"));
}

TEST(Changelog, AFailedSaveKeepsTheRecordInForce) {
    testing::TempDir dir;
    // "file" is a plain file, so a configuration path below it cannot be written.
    testing::write_file(dir / "file", "x");
    testing::TestApp t;
    auto state = std::make_shared<AppState>(dir / "file" / ".halvo.json", dir.path(), DbConnection{}, default_config());
    t.app->states().manage(state);
    // Called directly, without the command table, so the failure is seen as a Result.
    auto result = mark_changelog_seen(*t.app, *state, "0.1.0");
    ASSERT_FALSE(result.ok());
    // The version in memory must change only once the save has succeeded; otherwise it would count
    // as seen until the next start and then come back as unseen.
    EXPECT_FALSE(state->copy_config()->ui.lastSeenChangelogVersion);
    EXPECT_TRUE(t.emitter->events().empty());
}

}  // namespace
}  // namespace halvo
