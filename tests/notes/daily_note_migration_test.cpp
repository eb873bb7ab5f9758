// The daily-note migration on a real vault and index database.
#include "notes/daily_note_migration.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "notes/notes_fixture.h"
#include "parser/blocks.h"
#include "support/as_ordinary_user.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

class DailyNoteMigrationTest : public NotesFixture {
protected:
    // The user chose the managed layout: dated files at the root would otherwise read as an
    // Obsidian-style vault.
    DailyNoteMigrationTest() { use_layout(VaultLayoutOwnership::HalvoManaged); }
    void use_layout(VaultLayoutOwnership mode) {
        (void)m_state->config.with([&](HalvoConfig& config) {
            config.ui.vaultLayoutPreferences = {VaultLayoutPreference{config.notesDir, mode, DailyNoteFormat::Auto}};
        });
    }
};

std::string status_json(AppState& state) {
    auto plan = plan_daily_note_migration(state);
    return plan.ok() ? to_json(plan.value()).dump() : "error: " + plan.error().message();
}

TEST_F(DailyNoteMigrationTest, RootNoteMovesAndGetsItsFrontMatter) {
    write("2024-01-15.md", "Notes of the day\n");
    EXPECT_EQ(status_json(*m_state), R"({"needsPrompt":true,"eligibleCount":1,"conflictCount":0,"conflicts":[]})");
    ASSERT_OK_AND_ASSIGN(auto result, run_daily_note_migration(*m_state));
    EXPECT_EQ(to_json(result).dump(), R"({"migratedCount":1,"backedUpCount":0,"skippedCount":0,"conflicts":[]})");
    EXPECT_FALSE(fs::exists(note("2024-01-15.md")));
    const std::string moved = text("daily/2024/01/2024-01-15.md");
    EXPECT_TRUE(moved.starts_with("---\ndate: \"2024-01-15\"\ntitle: \"2024-01-15\"\ntype: daily-note\n---\n\nNotes of the day"))
        << moved;
    EXPECT_EQ(status_json(*m_state), R"({"needsPrompt":false,"eligibleCount":0,"conflictCount":0,"conflicts":[]})");
    EXPECT_FALSE(page_id_of("daily/2024/01/2024-01-15.md").empty());
}

TEST_F(DailyNoteMigrationTest, DuplicatesAndOccupiedPaths) {
    write("daily/2024/02/2024-02-01.md", "---\ntype: daily-note\ndate: 2024-02-01\ntitle: Feb\n---\n\nkept\n");
    write("2024-02-01.md", "extra\n");
    write(".trash/daily-note-conflicts/2024-02-01/2024-02-01.md", "earlier backup\n");
    write("daily/2024/03/2024-03-01.md", "---\ntype: meeting\n---\n\nnot daily\n");
    write("journals/2024_03_01.md", "---\ntype: journal\n---\n\nmarch\n");
    EXPECT_EQ(status_json(*m_state),
              R"({"needsPrompt":true,"eligibleCount":0,"conflictCount":2,"conflicts":[)"
              R"({"date":"2024-02-01","kind":"duplicate_date","reason":"multiple daily-note files resolve to the same date; extras will be moved to .trash/daily-note-conflicts/ during migration","paths":["2024-02-01.md","daily/2024/02/2024-02-01.md"]},)"
              R"({"date":"2024-03-01","kind":"canonical_path_occupied","reason":"canonical daily-note path is already occupied","paths":["journals/2024_03_01.md","daily/2024/03/2024-03-01.md"]}]})");
    ASSERT_OK_AND_ASSIGN(auto result, run_daily_note_migration(*m_state));
    EXPECT_EQ(result.backedUpCount, 1u);
    EXPECT_EQ(result.migratedCount, 0u);
    EXPECT_EQ(result.skippedCount, 1u);
    EXPECT_EQ(result.conflicts.at(0).reason, "canonical daily-note path is already occupied by a non-daily file");
    EXPECT_EQ(text(".trash/daily-note-conflicts/2024-02-01/2024-02-01-2.md"), "extra\n");
    EXPECT_EQ(remove_all_id_comments(text("journals/2024_03_01.md")), "---\ntype: journal\n---\n\nmarch\n");
}

// As an ordinary user, for whom a file's own permissions count: a read-only daily note that needs
// its front matter completed is neither moved nor changed, and the migration says why.
TEST_F(DailyNoteMigrationTest, AReadOnlyNoteStaysWhereItWas) {
    write("2024-01-15.md", "Notes of the day\n");
    hand_to_ordinary_user(m_temp.path());
    ASSERT_EQ(::chmod(note("2024-01-15.md").c_str(), 0444), 0);
    if (!ordinary_user_can_write(vault())) GTEST_SKIP() << "the ordinary user cannot reach " << vault();
    auto answer = run_as_ordinary_user([&] {
        auto state = state_of_its_own();
        if (!state.ok()) return state.error().to_string();
        auto migrated = run_daily_note_migration(**state);
        return migrated.ok() ? to_json(migrated.value()).dump() : migrated.error().message();
    });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, note("2024-01-15.md").string() + " is read-only");
    EXPECT_EQ(text("2024-01-15.md"), "Notes of the day\n");
    EXPECT_FALSE(fs::exists(note("daily")));
}

// An extra whose name nearly fills a file name, with an earlier backup under that name: the
// numbered backup name was too long and the migration failed.
TEST_F(DailyNoteMigrationTest, LongNamedExtraIsBackedUpUnderANameThatFits) {
    const std::string stem(252, 'e');
    write("daily/2024/02/2024-02-01.md", "---\ntype: daily-note\ndate: 2024-02-01\ntitle: Feb\n---\n\nkept\n");
    write(stem + ".md", "---\ntype: daily-note\ndate: 2024-02-01\n---\n\nextra\n");
    write(".trash/daily-note-conflicts/2024-02-01/" + stem + ".md", "earlier backup\n");
    ASSERT_OK_AND_ASSIGN(auto result, run_daily_note_migration(*m_state));
    EXPECT_EQ(result.backedUpCount, 1u);
    const std::string backup = ".trash/daily-note-conflicts/2024-02-01/" + std::string(250, 'e') + "-2.md";
    EXPECT_NE(text(backup).find("extra\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(note(stem + ".md")));
}

TEST_F(DailyNoteMigrationTest, RankingOfCandidates) {
    DailyNoteCandidate canonical{"/v/daily/2024/01/2024-01-02.md", "daily/2024/01/2024-01-02.md", std::nullopt,
                                 date::year(2024) / 1 / 2, false, false, false};
    DailyNoteCandidate typed{"/v/x/2024-01-02.md", "x/2024-01-02.md", "T", date::year(2024) / 1 / 2, true, true, true};
    DailyNoteCandidate shallow{"/v/2024-01-02.md", "2024-01-02.md", "T", date::year(2024) / 1 / 2, true, true, true};
    EXPECT_LT(compare_daily_note_candidates(canonical, typed), 0);
    EXPECT_LT(compare_daily_note_candidates(shallow, typed), 0);
    EXPECT_EQ(compare_daily_note_candidates(typed, typed), 0);
}

TEST_F(DailyNoteMigrationTest, LinksUnreadableBlocksAndLayouts) {
    write("elsewhere/real.md", "linked day\n");
    fs::create_symlink(vault() / "elsewhere/real.md", note("2024-04-01.md"));
    write("2024-04-02.md", "---\n[odd]\n---\n\nbody\n");
    ASSERT_OK_AND_ASSIGN(auto result, run_daily_note_migration(*m_state));
    EXPECT_TRUE(fs::is_symlink(note("2024-04-01.md")));
    // The final sync writes block ids; nothing else of either note changed.
    EXPECT_EQ(remove_all_id_comments(text("elsewhere/real.md")), "linked day\n");
    EXPECT_EQ(remove_all_id_comments(text("daily/2024/04/2024-04-02.md")), "---\n[odd]\n---\n\nbody\n");

    use_layout(VaultLayoutOwnership::PreserveExisting);
    write("2024-05-01.md", "x\n");
    EXPECT_EQ(status_json(*m_state), R"({"needsPrompt":false,"eligibleCount":0,"conflictCount":0,"conflicts":[]})");

    // Files that are not UTF-8 failed the plan as a whole: they are left out and named, even one
    // named like a day, and the run leaves them where they are. (The note with the unreadable block
    // goes: its front matter cannot be completed, so it would count again.)
    fs::remove(note("daily/2024/04/2024-04-02.md"));
    write("bad.md", "caf\xE9\n");
    write("2024-06-01.md", "\xFF day\n");
    use_layout(VaultLayoutOwnership::HalvoManaged);
    ASSERT_OK_AND_ASSIGN(auto plan, plan_daily_note_migration(*m_state));
    EXPECT_EQ(to_json(plan).dump(), R"({"needsPrompt":true,"eligibleCount":1,"conflictCount":0,"conflicts":[]})");
    std::vector<std::string> skipped;
    for (const auto& s : plan.skipped) skipped.push_back(s.relative + " | " + s.error.to_string());
    const std::string cause = ": stream did not contain valid UTF-8";
    EXPECT_EQ(skipped, (std::vector<std::string>{"2024-06-01.md | reading " + note("2024-06-01.md").string() + cause,
                                                 "bad.md | reading " + note("bad.md").string() + cause}));
    ASSERT_OK_AND_ASSIGN(auto second, run_daily_note_migration(*m_state));
    EXPECT_EQ(second.migratedCount, 1u);
    EXPECT_EQ(text("2024-06-01.md"), "\xFF day\n");
    EXPECT_EQ(text("bad.md"), "caf\xE9\n");
    EXPECT_EQ(status_json(*m_state), R"({"needsPrompt":false,"eligibleCount":0,"conflictCount":0,"conflicts":[]})");
}

// The plan counts only what the run does, which leaves a note reached through a link where it is:
// counting such a note offered the migration again after every run.
TEST_F(DailyNoteMigrationTest, WhatTheRunLeavesIsNotOfferedAgain) {
    const fs::path outside = m_temp / "outside";
    const std::string typed = "---\ntype: daily-note\ndate: 2024-01-03\n---\n\nday\n";
    write_file(outside / "2024-01-03.md", typed);
    write_file(outside / "folder/day.md", typed);
    const std::string managed = "---\ndate: 2024-01-03\ntitle: 2024-01-03\ntype: daily-note\n---\n\nday\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, text
        std::vector<std::pair<std::string, fs::path>> links;     // relative path, target
        const char* before;                                      // the status before the run
    };
    const char* clear = R"({"needsPrompt":false,"eligibleCount":0,"conflictCount":0,"conflicts":[]})";
    const std::string duplicate =
        R"({"needsPrompt":true,"eligibleCount":0,"conflictCount":1,"conflicts":[{"date":"2024-01-03","kind":"duplicate_date",)"
        R"("reason":"multiple daily-note files resolve to the same date; extras will be moved to .trash/daily-note-conflicts/ )"
        R"(during migration","paths":["2024-01-03.md","notes/2024-01-03.md"]}]})";
    const Case cases[] = {
        {"a linked day", {}, {{"2024-01-03.md", outside / "2024-01-03.md"}}, clear},
        {"a linked folder", {}, {{"linked", outside / "folder"}}, clear},
        {"a linked extra beside the managed note",
         {{"daily/2024/01/2024-01-03.md", managed}},
         {{"2024-01-03.md", outside / "2024-01-03.md"}},
         clear},
        // The linked day ranks first (nearer the root): the run backs up the real extra, keeps the link.
        {"a real extra beside a linked day", {{"notes/2024-01-03.md", typed}},
         {{"2024-01-03.md", outside / "2024-01-03.md"}}, duplicate.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [relative, text] : c.files) write(relative, text);
        for (const auto& [relative, target] : c.links) fs::create_symlink(target, note(relative));
        EXPECT_EQ(status_json(*m_state), c.before);
        ASSERT_OK_AND_ASSIGN(auto result, run_daily_note_migration(*m_state));
        EXPECT_EQ(result.migratedCount, 0u);
        EXPECT_EQ(status_json(*m_state), clear);
        for (const auto& [relative, target] : c.links) EXPECT_TRUE(fs::is_symlink(note(relative)));
        for (const char* made : {"2024-01-03.md", "linked", "daily", "notes", ".trash"}) fs::remove_all(note(made));
    }
}

TEST_F(DailyNoteMigrationTest, DismissingTwiceRecordsTheVaultOnce) {
    ASSERT_OK(record_migration_prompt_dismissed(*m_state));
    ASSERT_OK(record_migration_prompt_dismissed(*m_state));
    auto config = m_state->copy_config();
    ASSERT_OK(config);
    EXPECT_EQ(config->ui.dailyNoteMigrationPromptedVaults, std::vector<std::string>{vault().string()});
    EXPECT_NE(read_file(m_temp / ".halvo.json").find(vault().string()), std::string::npos);
    EXPECT_EQ(daily_note_migration_action_payload(false), std::nullopt);
    EXPECT_EQ(daily_note_migration_action_payload(true)->dump(), R"({"kind":"run_daily_note_migration"})");
}

}  // namespace
}  // namespace halvo::testing
