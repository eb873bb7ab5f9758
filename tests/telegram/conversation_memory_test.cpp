// The bot's memory in the configuration and the context of its runs, on a real index: a vault
// of notes synchronised into SQLite and attachment rows beside them.
#include "telegram/conversation_memory.h"

#include <gtest/gtest.h>

#include "attachments/attachment_rows.h"
#include "commands/app_wiring.h"
#include "config/config_file.h"
#include "core/utf8.h"
#include "support/test_support.h"
#include "sync/vault_sync.h"

namespace halvo::testing {
namespace {

// Runs the bot's memory functions against a configuration file and an SQLite index in a temporary
// folder. The fixture starts with an empty database connection; index_vault() installs a real one,
// so a test that skips it sees the state of an application without a database. Recorded exchanges
// are written into the configuration, and the tests read them back through config(). Context
// searches read what index_vault() and add_attachment() have stored, so both must run before the
// search. The tests without the fixture call pure text functions and need no state.
class ConversationMemoryTest : public ::testing::Test {
protected:
    ConversationMemoryTest() {
        HalvoConfig config = default_config();
        config.notesDir = vault().string();
        config.dbPath = (dir / "index.db").string();
        // The bot keeps a memory only while a chat is linked.
        config.telegram.linkedUserId = 42;
        config.telegram.linkedChatId = 42;
        std::filesystem::create_directories(vault());
        // The connection is left empty on purpose: the "database not initialized" case depends on
        // it, and index_vault() replaces it when a test wants a search.
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, config);
    }

    std::filesystem::path vault() const { return dir / "vault"; }
    HalvoConfig config() { return MUST(state->copy_config()); }

    // Opens the index as start-up does and synchronises the vault into it.
    void index_vault() {
        ASSERT_OK(state->install_db(open_startup_connection(config(), dir.path())));
        // A failed ASSERT here leaves this helper and not the calling test, which goes on with the
        // failure already recorded.
        ASSERT_TRUE(state->has_db());
        ASSERT_OK(state->with_db([&](sqlite3& db) -> Result<void> {
            // The sync reports the pages it would have embedded; the list is dropped when the
            // lambda returns. TRY hands a sync error on to the ASSERT_OK around with_db.
            std::vector<PageToEmbed> to_embed;
            TRY(sync_vault(new_vault_sync_context(vault()), db, to_embed));
            return {};
        }));
    }
    // Inserts the row directly, with no file on disk behind file_path, so a search can match
    // nothing but the stored row. Both attachments of the context test get the same hash and
    // differ in id, name and text.
    void add_attachment(const std::string& id, const std::string& name, const std::string& text) {
        AttachmentRow row;
        row.id = id;
        row.file_path = "assets/" + name;
        row.original_name = name;
        row.mime_type = "application/pdf";
        row.file_hash = std::string(64, 'b');
        row.file_size = 10;
        row.extracted_text = text;
        ASSERT_OK(state->with_db([&](sqlite3& db) { return upsert_attachment_row(db, row); }));
    }

    // Declared before state, so it is destroyed after it: the open database is released before its
    // folder is deleted.
    TempDir dir;
    std::shared_ptr<AppState> state;
};

TEST(PushConversationTurn, KeepsTheLastFourTrimmedTurns) {
    std::vector<TelegramConversationTurn> turns;
    // Content that is blank after trimming adds no turn at all, not even an empty one.
    push_conversation_turn(turns, "user", " \n\t ");
    EXPECT_TRUE(turns.empty());
    // Trimming has to come before the cut to 500 characters. Cutting first would take the two
    // leading spaces plus 498 x and leave 498 after the trim.
    push_conversation_turn(turns, "user", "  " + std::string(600, 'x') + "  ");
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].content, std::string(500, 'x'));
    // With the long turn this makes five pushes, one over the limit of four, so the long turn is
    // the one that falls out and "turn 1" moves to the front.
    for (int i = 1; i <= 4; ++i) push_conversation_turn(turns, i % 2 ? "assistant" : "user", "turn " + std::to_string(i));
    ASSERT_EQ(turns.size(), 4u);
    EXPECT_EQ(turns.front().content, "turn 1");
    EXPECT_EQ(turns.back().content, "turn 4");
    // Two strengths of redaction: an address is replaced in place and the words around it stay,
    // while text that names a password is replaced whole. The role is kept in both cases.
    auto redacted = redact_turns({{"user", "mail me at a@b.io"}, {"assistant", "the password is x"}});
    EXPECT_EQ(redacted[0].content, "mail me at [redacted email]");
    EXPECT_EQ(redacted[1].content, "[redacted sensitive content]");
    EXPECT_EQ(redacted[1].role, "assistant");
}

TEST_F(ConversationMemoryTest, ExchangesAreRememberedRedactedAndRenewedEveryTwenty) {
    // The exchange is redacted before it is stored, so neither the recent turns nor the summary
    // holds the address.
    ASSERT_OK(record_telegram_exchange(*state, "Write to ann@example.com", "Done, I wrote to her.", std::string("ses_1")));
    auto telegram = config().telegram;
    EXPECT_EQ(telegram.activeHalvoSessionId, "ses_1");
    EXPECT_EQ(telegram.exchangeCount, 1u);
    ASSERT_EQ(telegram.recentTurns.size(), 2u);
    EXPECT_EQ(telegram.recentTurns[0].content, "Write to [redacted email]");
    // The first entry has no separator in front of it; later entries are joined to the summary
    // with a blank line.
    EXPECT_EQ(telegram.rollingSummary, "User: Write to [redacted email]\nAssistant: Done, I wrote to her.");
    // Compares the file on disk with the copy in memory, field for field, so a change that updates
    // just one of them fails here.
    EXPECT_EQ(MUST(load_config(dir / ".halvo.json")).telegram, telegram) << "the memory is saved";

    // A photo without a caption: only the assistant turn, an entry with an empty user part.
    ASSERT_OK(record_telegram_exchange(*state, "  ", "A receipt.", std::nullopt));
    telegram = config().telegram;
    // The count goes up per exchange and not per turn: two exchanges have left three turns.
    EXPECT_EQ(telegram.exchangeCount, 2u);
    // An exchange recorded without a session id keeps the id stored before.
    EXPECT_EQ(telegram.activeHalvoSessionId, "ses_1");
    ASSERT_EQ(telegram.recentTurns.size(), 3u);
    EXPECT_EQ(telegram.recentTurns[2].role, "assistant");
    EXPECT_TRUE(telegram.rollingSummary->ends_with("\n\nUser: \nAssistant: A receipt."));

    // Three more exchanges add six turns to the three already held. Of those nine the last four
    // remain, which are question and answer 4 and question and answer 5.
    for (int i = 3; i <= 5; ++i)
        ASSERT_OK(record_telegram_exchange(*state, "question " + std::to_string(i), "answer " + std::to_string(i), std::nullopt));
    telegram = config().telegram;
    ASSERT_EQ(telegram.recentTurns.size(), 4u);
    EXPECT_EQ(telegram.recentTurns[0].content, "question 4");
    EXPECT_EQ(telegram.recentTurns[3].content, "answer 5");

    // Fourteen exchanges take the count from 5 to 19, one short of the renewal.
    for (int i = 6; i <= 19; ++i)
        ASSERT_OK(record_telegram_exchange(*state, "q" + std::to_string(i), "a" + std::to_string(i), std::nullopt));
    EXPECT_EQ(config().telegram.exchangeCount, 19u);
    // The twentieth exchange renews the session: the count returns to 0 and the turns and session
    // id are cleared, even though this call brings the new id "ses_2".
    ASSERT_OK(record_telegram_exchange(*state, "q20", "a20", std::string("ses_2")));
    telegram = config().telegram;
    EXPECT_EQ(telegram.exchangeCount, 0u);
    EXPECT_TRUE(telegram.recentTurns.empty());
    EXPECT_FALSE(telegram.activeHalvoSessionId);
    ASSERT_TRUE(telegram.rollingSummary);
    // The summary is what survives a renewal, and the twentieth exchange has to be appended to it
    // as well, or the next session would start without it.
    EXPECT_TRUE(telegram.rollingSummary->ends_with("User: q20\nAssistant: a20"));
    EXPECT_NE(telegram.rollingSummary->find("User: q19\nAssistant: a19"), std::string::npos);
}

TEST_F(ConversationMemoryTest, TheSummaryKeepsItsLastTwoThousandCharacters) {
    // The last character takes two bytes in UTF-8, so bytes and characters differ by one and a
    // limit counted in bytes would give another result.
    std::string summary = std::string(1989, 's') + "\u00e9";  // 1,990 characters
    HalvoConfig changed = config();
    changed.telegram.rollingSummary = summary;
    ASSERT_OK(state->config.replace(changed));
    // Both texts are longer than their share of a summary entry, which is 180 characters for the
    // user and 240 for the reply.
    const std::string user(300, 'u');
    const std::string reply(300, 'r');
    ASSERT_OK(record_telegram_exchange(*state, user, reply, std::nullopt));
    std::string entry = "User: " + std::string(180, 'u') + "\nAssistant: " + std::string(240, 'r');
    // The entry has 6 + 180 + 12 + 240 = 438 characters. With the blank line and the old 1,990
    // that makes 2,430, so the first 430 are cut from the front.
    std::string grown = summary + "\n\n" + entry;
    std::string stored = config().telegram.rollingSummary.value();
    EXPECT_EQ(utf8_char_count(stored), 2000u);
    EXPECT_EQ(stored, std::string(utf8_last_chars(grown, 2000)));
}

TEST_F(ConversationMemoryTest, ContextComesFromNotesAndAttachmentsRedacted) {
    // One plain paragraph, one naming a password and one with an address and a run of spaces. All
    // three mention falcon, so what is absent from the context was filtered out and not just
    // unmatched.
    write_file(vault() / "Project Falcon.md",
               "Falcon launch is planned for March.\n\n"
               "The falcon admin password is hunter2.\n\n"
               "Ask the falcon lead at lead@example.com about the    budget.\n");
    index_vault();
    add_attachment("att_000000000000000000000001", "falcon-brief.pdf", "Falcon budget approved by the board.");
    add_attachment("att_000000000000000000000002", "receipt-scan.pdf", "Total 12 EUR");

    ASSERT_OK_AND_ASSIGN(std::string context, build_telegram_pkb_context(*state, "  falcon  ", {}));
    EXPECT_NE(context.find("- Page: [[Project Falcon]]\n  Snippet: Falcon launch is planned for March."), std::string::npos)
        << context;
    // The address is replaced and the four spaces before "budget" shrink to one.
    EXPECT_NE(context.find("  Snippet: Ask the falcon lead at [redacted email] about the budget."), std::string::npos)
        << context;
    EXPECT_EQ(context.find("password"), std::string::npos) << "a block naming a password is left out";
    // Unlike a stored turn, a sensitive block leaves no placeholder behind in the context.
    EXPECT_EQ(context.find("redacted sensitive"), std::string::npos);
    EXPECT_NE(context.find("- Attachment: falcon-brief.pdf\n  Snippet: "), std::string::npos) << context;
    // The second attachment has falcon neither in its name nor in its text, so it must not appear.
    EXPECT_EQ(context.find("receipt"), std::string::npos);

    // A photo without a caption is searched for by its file name.
    AttachmentRef photo;
    photo.originalName = "receipt-scan.pdf";
    // The extracted text, "Total 12 EUR", shares no word with the file name, so this hit has to
    // come from the name.
    ASSERT_OK_AND_ASSIGN(std::string by_name, build_telegram_pkb_context(*state, " ", {photo}));
    EXPECT_NE(by_name.find("- Attachment: receipt-scan.pdf"), std::string::npos) << by_name;
}

TEST_F(ConversationMemoryTest, ContextIsCutAndNeedsADatabaseOnlyForASearch) {
    // Runs before index_vault(), while there is no database. A blank message without attachments
    // must return early with an empty text and no error.
    ASSERT_OK_AND_ASSIGN(std::string nothing, build_telegram_pkb_context(*state, " \n", {}));
    EXPECT_EQ(nothing, "") << "nothing to search touches no database";
    auto closed = build_telegram_pkb_context(*state, "zebra", {});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "database not initialized");

    std::string note = "# Zebras\n";
    // Each block is 14 + 300 * 8 = 2,414 characters long, and six of them make 14,484, far above
    // the 6,000 characters the context may hold.
    for (int i = 0; i < 6; ++i) {
        note += "\nzebra number " + std::to_string(i);
        for (int word = 0; word < 300; ++word) note += " stripes";
        note += "\n";
    }
    write_file(vault() / "Zebras.md", note);
    index_vault();
    ASSERT_OK_AND_ASSIGN(std::string context, build_telegram_pkb_context(*state, "zebra", {}));
    EXPECT_EQ(utf8_char_count(context), 6000u);
    EXPECT_TRUE(context.starts_with("- Page: [[Zebras]]\n  Snippet: ")) << context.substr(0, 80);
}

TEST(TelegramBotRules, FourteenTextsThenTheSections) {
    // The summary and the context are blank and there are no attachments, so those three sections,
    // headings included, must be left out.
    const std::string bare = telegram_bot_rules("  What is due today?  ", " ", "\n", 0);
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        // Splits at each newline and keeps empty lines, so "a\n\nb" gives "a", "" and "b". The
        // piece after the last newline is added below the loop.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        out.push_back(text.substr(start));
        return out;
    };
    auto bare_lines = lines(bare);
    // Fourteen rules, one blank line, the heading and the message make 17.
    ASSERT_EQ(bare_lines.size(), 17u);
    EXPECT_EQ(bare_lines[0], "You are Halvo replying inside a private Telegram DM.");
    EXPECT_EQ(bare_lines[9],
              "If you cannot find enough evidence, say \"I could not find that in your notes\" and ask for the missing "
              "source or context instead of guessing.");
    EXPECT_EQ(bare_lines[9].size(), 140u);
    EXPECT_EQ(bare_lines[13],
              "If the user is giving you new information, capture it into the PKB using the same behavior Halvo uses "
              "in-app, and do not resume prior topics in the same reply unless asked.");
    EXPECT_EQ(bare_lines[14], "");
    EXPECT_EQ(bare_lines[15], "## User Message");
    EXPECT_EQ(bare_lines[16], "What is due today?");

    // A blank message with attachments is replaced by a fixed sentence. The summary and the
    // context are trimmed, so each section is separated by exactly one blank line.
    const std::string full = telegram_bot_rules(" ", " User: a\nAssistant: b ", "- Page: [[X]]\n  Snippet: y\n", 2);
    // If the heading were absent, find() would return npos and substr() would throw, which also
    // fails the test.
    const std::string tail = full.substr(full.find("\n\n## Rolling"));
    EXPECT_EQ(tail,
              "\n\n## Rolling Conversation Summary\nUser: a\nAssistant: b"
              "\n\n## Relevant PKB Context\n- Page: [[X]]\n  Snippet: y"
              "\n\n## Attachments\nThe user attached 2 file(s). Use the provided attachment metadata and extracted text "
              "when relevant."
              "\n\n## User Message\nThe user sent attachments without extra text.");
    // The rules themselves must be the same whichever sections follow them.
    EXPECT_TRUE(full.starts_with(bare.substr(0, bare.find("\n\n## User Message"))));
}

}  // namespace
}  // namespace halvo::testing
