// The privacy guard's word tables and patterns on the texts a bot meets: masking, the sensitive
// request test, and save questions answered from memory.
#include "telegram/privacy_guard.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Runs the guard's text functions over tables of cases, each failure printing its input or case
// name. Most expectations rest on one normal form of the text, which is tested first; masking, the
// request test and the save answers follow. The last two also take conversation memory, which
// turns builds from role and content pairs, oldest first, so a table can show the same message
// judged differently by what came before. Saved paths are tested twice: through whole answers,
// then directly on the reader and the formatter.
std::vector<TelegramConversationTurn> turns(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<TelegramConversationTurn> out;
    for (auto [role, content] : list) out.push_back({role, content});
    return out;
}

TEST(NormalizeForMatching, KeepsLowerCasedAlphanumericRunsBetweenSingleBlanks) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"What's the e-mail?", " what s the e mail "},
        {"", "  "},
        {"  \t\n ", "  "},
        {"API_KEY=1", " api key 1 "},
        {"\u0130stanbul", " i\u0307stanbul "},                  // full mapping: two characters
        {"\u01C5ungla", " \u01C6ungla "},                       // a title-case letter
        {"\u216B \u00BD \u0663", " \u217B \u00BD \u0663 "},     // Nl, No and Nd count as alphanumeric
        {"\u0939\u093F\u0902\u0926\u0940", " \u0939\u093F\u0902\u0926\u0940 "},  // Alphabetic marks stay
        {"e\u0301t\u00E9", " e t\u00E9 "},                      // a combining accent is no letter
        {"ÄRGER\u2019s", " ärger s "},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_for_matching(c.text), c.want) << c.text;
}

TEST(RedactSensitiveText, MasksContactDataAndWholeSecrets) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Naming a secret masks the whole text, but as a whole word: "pin" does, "spinning" does not.
    // A phone match ends at the first character that cannot belong to a number, so the comma after
    // 5678 stays, and of the date "2024-05-01 10" is taken while ":30" is left.
    const Case cases[] = {
        {"Write to Ann.Lee+work@Example.co.uk or call +1 (555) 123-4567 today.",
         "Write to [redacted email] or call [redacted phone] today."},
        {"The API-Key for staging is in the vault", "[redacted sensitive content]"},
        {"apikey: abc", "[redacted sensitive content]"},
        {"my pin is 1234", "[redacted sensitive content]"},
        {"spinning class", "spinning class"},
        {"Door code 555-1234", "Door code 555-1234"},                    // fewer than nine characters
        {"Office: 030 1234 5678, ext. 9", "Office: [redacted phone], ext. 9"},
        {"", ""},
        // Recorded as the rule stands: a date with a time reads as a phone number.
        {"Meeting 2024-05-01 10:30", "Meeting [redacted phone]:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_sensitive_text(c.text), c.want) << c.text;
}

TEST(IsSensitiveRequest, SecretsAnywhereAndPersonalDataInRequests) {
    // Here the address stands two turns from the end, in the next list five. Both are asked "and
    // hers?", so the look-back has to reach the second-last turn and stop before the fifth-last.
    const auto contact_turn = turns({{"user", "Her email is ann@example.com"}, {"assistant", "Noted."}});
    const auto old_contact_turn = turns({{"user", "Her email is ann@example.com"},
                                         {"assistant", "Noted."},
                                         {"user", "Thanks"},
                                         {"assistant", "Sure"},
                                         {"user", "Weather?"}});
    struct Case {
        const char* message;
        std::vector<TelegramConversationTurn> recent;
        bool want;
    };
    const Case cases[] = {
        {"I changed the password yesterday", {}, true},
        {"rotate the tokens today", {}, true},
        {"What's Anna's phone number?", {}, true},
        {"give me the passport number of the guest", {}, true},
        {"Is Anna\u2019s number in the notes?", {}, true},
        {"Call Bob tomorrow about the offer", {}, false},
        {"Where does she live?", {}, false},
        {"What is his address?", {}, true},
        {"and hers?", contact_turn, true},
        {"and hers?", {}, false},
        {"and hers?", old_contact_turn, false},
        {"Summarise the meeting notes from Monday", {}, false},
        // Recorded as the rule stands: "context" holds the contact verb "text".
        {"What is the context of my meeting?", {}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sensitive_request(c.message, c.recent), c.want) << c.message;
}

TEST(SaveQuestions, AnsweredFromTheNewestAssistantListThenTheSummary) {
    struct Case {
        const char* name;
        const char* message;
        std::vector<TelegramConversationTurn> recent;
        const char* summary;
        // No value means memory has no answer to give, which differs from answering with some
        // text.
        std::optional<std::string> want;
    };
    // Turns by the user are passed over even when they read "Saved to:". The summary is cut into
    // pieces at blank lines and read from the end: the last piece says just "ok", so the second
    // one answers with daily/second.md. A path in memory is not enough, the message must ask for
    // it.
    const Case cases[] = {
        {"list of two", "Where did you save that note?",
         turns({{"assistant", "Done.\nSaved to:\n- notes/a.md\n- notes/b.md\n\nAnything else?"}}), "",
         "I saved it to:\n- notes/a.md\n- notes/b.md"},
        {"inline path in backticks", "what file did you just create?",
         turns({{"assistant", "Saved to: `inbox/idea.md`"}}), "", "I saved it to inbox/idea.md."},
        {"newest assistant turn wins", "where did you save it? which note?",
         turns({{"assistant", "Saved to: old.md"}, {"user", "Saved to: user.md"}, {"assistant", "Saved to: new.md"}}), "",
         "I saved it to new.md."},
        {"summary pieces, newest first", "What note did you update?", {},
         "User: a\nAssistant: Saved to: daily/first.md\n\nUser: b\nAssistant: Saved to: daily/second.md\n\nUser: c\nAssistant: ok",
         "I saved it to daily/second.md."},
        {"nothing names a Markdown file", "where did you save the note?",
         turns({{"assistant", "Saved to:\n- picture.png"}}), "User: x\nAssistant: fine", std::nullopt},
        {"not a save question", "Tell me a joke", turns({{"assistant", "Saved to: a.md"}}), "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_save_question(c.message, c.recent, c.summary), c.want);
    }
}

TEST(ExtractSavedPaths, ReadsTheListUpToItsEnd) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    // Entries lose backticks and a trailing carriage return; repeats and names without .md are
    // dropped, so the first case gives a.md, b.md, x.md. Another header ends the list once it has
    // an entry, but not before: "updated:" directly after "saved to:" still leads to c.md.
    const Case cases[] = {
        {"SAVED TO:\n\n- `a.md`\n- image.png\n- a.md\n- b.md\r\n- x.md", {"a.md", "b.md", "x.md"}},
        {"saved to:\n- a.md\n...and 4 more\n- c.md", {"a.md"}},
        {"saved to:\n- a.md\nUpdated:\n- c.md", {"a.md"}},
        {"saved to:\nupdated:\n- c.md", {"c.md"}},
        {"saved to:\n- .md\n- ab\n- q.md", {".md", "q.md"}},
        {"  Saved to:   `one.md`  \n- two.md", {"one.md", "two.md"}},
        {"Saved to:\n- a.md", {"a.md"}},
        {"I saved nothing.", {}},
        {"saved to: a.md", {}},  // the lower-case prefix is only a header line
    };
    for (const auto& c : cases) EXPECT_EQ(extract_saved_paths(c.text), c.want) << c.text;
    // One path is told in a sentence with a full stop, several as a list without one.
    EXPECT_EQ(format_saved_paths_reply({"a.md"}), "I saved it to a.md.");
    EXPECT_EQ(format_saved_paths_reply({"a.md", "b/c.md"}), "I saved it to:\n- a.md\n- b/c.md");
}

}  // namespace
}  // namespace halvo
