/*
 * Checks how configuration records are read from JSON text or from a parsed value, written in
 * pretty or compact form, and compared. Inputs are short literals or full_record, which feeds the
 * golden, round-trip and comparison tests, so a field changed there affects all three. The text
 * route reports line and column and sees repeated keys; the value route can do neither, because
 * parsing to a value has already lost them. Nothing is normalised here, so a record read without
 * providers stays without them.
 */
#include "config/config_json.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

// Exactly 29 characters long, which the expected columns further down include: a problem ending at
// character 24 of the appended text is reported at column 53. Changing this literal moves those
// columns.
constexpr const char* k_base = R"({"notesDir":"a","dbPath":"b",)";

std::string with_base(const char* rest) { return std::string(k_base) + rest; }

// A failed read is recorded without stopping, as ASSERT macros cannot be used in a function that
// returns a value. The caller then gets a default record and goes on.
HalvoConfig read_ok(const std::string& text) {
    auto r = halvo_config_from_text(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? r.release_value() : HalvoConfig{};
}

// A record with every field set, every optional present (maps with several keys, given out of order).
HalvoConfig full_record() {
    HalvoConfig c;
    c.notesDir = "/home/user/Vault";
    c.dbPath = ".halvo/index.db";
    c.embedding = EmbeddingConfig{"http://127.0.0.1:9/v1", "embed-small", "sk-embed", 1536};
    ProviderConfig p;
    p.kind = "openrouter-api";
    p.apiKey = "sk-or";
    p.baseUrl = "https://example.invalid/api";
    p.model = "moonshotai/kimi-k2.6";
    p.serviceTier = "flex";
    p.openrouterProviderSlug = "moonshot";
    p.openrouterAllowFallbacks = false;
    p.command = "agent";
    p.args = std::vector<std::string>{"--stdio", "-v"};
    // The second value holds a quote, a backslash and the two UTF-8 bytes of é, so writing must
    // escape the first two and reading must bring back all of them.
    p.env = TextMap{{"Z_VAR", "1"}, {"A_VAR", "quote \" and \\ and \xC3\xA9"}};
    p.agentId = "agent-1";
    p.installMode = "managed";
    p.registryAgentId = "reg-1";
    p.managedVersion = "1.2.3";
    p.managedDistribution = "npx";
    p.terminalAuthSupported = true;
    p.authEnvNames = std::vector<std::string>{"TOKEN"};
    p.authEnv = TextMap{{"TOKEN", "t"}};
    // The opposite of the default. A flag left at its default would pass a round trip even if the
    // writer dropped it, because reading would fill it in again.
    p.enabled = false;
    c.providers.push_back(p);
    // This provider sets only its kind, so the record also covers optionals without a value.
    ProviderConfig acp;
    acp.kind = "acp";
    c.providers.push_back(acp);
    c.ui.theme = "light";
    c.ui.customThemeColors = TextMap{{"text", "#000"}, {"background", "#fff"}, {"Accent", "#f00"}};
    c.ui.sidebarVisible = true;
    c.ui.sidebarShowTimestamps = true;
    c.ui.sidebarShowCounts = true;
    c.ui.compactAssistantReplies = true;
    c.ui.runInTray = true;
    c.ui.launchMinimizedOnLogin = true;
    c.ui.activeProvider = "openrouter-api";
    c.ui.activeModel = "moonshotai/kimi-k2.6";
    c.ui.speechTranscriptionMode = SpeechTranscriptionMode::GroqApi;
    c.ui.speechModel = "base.en";
    c.ui.dailyNoteMigrationPromptedVaults = {"/home/user/Vault"};
    c.ui.vaultLayoutPreferences = {
        {"/home/user/Vault", VaultLayoutOwnership::HalvoManaged, DailyNoteFormat::Logseq},
        {"/other", VaultLayoutOwnership::PreserveExisting, DailyNoteFormat::Auto}};
    c.ui.lastSeenChangelogVersion = "0.9.0";
    c.telegram.enabled = true;
    c.telegram.hasSavedToken = true;
    c.telegram.linkedUserId = 42;
    // The largest u64, 2^64 - 1. It would not survive a detour through a signed 64-bit integer or
    // a double, so it shows that the id stays unsigned all the way.
    c.telegram.linkedChatId = 18446744073709551615ull;
    c.telegram.pendingLinkCodeHash = "ab12";
    c.telegram.pendingLinkCodeExpiresAt = "2026-04-29T08:15:30+00:00";
    c.telegram.botProvider = "openai-api";
    c.telegram.rollingSummary = "summary";
    c.telegram.activeHalvoSessionId = "sess-1";
    c.telegram.exchangeCount = 4294967295u;
    c.telegram.pollOffset = 18446744073709551615ull;
    c.telegram.recentTurns = {{"user", "hi\nthere"}, {"assistant", "hello"}};
    c.analytics.enabled = true;
    c.analytics.promptedPolicyVersion = "2";
    c.analytics.declinedPolicyVersion = "1";
    c.analytics.declinedAt = "2026-01-01T00:00:00+00:00";
    c.imageOptimization.enabled = false;
    return c;
}

TEST(ConfigJson, MinimalObjectReadsAsWholeDefaultRecord) {
    HalvoConfig got = read_ok(R"({"notesDir":"/v","dbPath":"db.sqlite"})");
    HalvoConfig want;
    want.notesDir = "/v";
    want.dbPath = "db.sqlite";
    // Sections left out of the text must equal those of a freshly built record. providers stays
    // empty: the acp entry comes from normalising, not from reading.
    EXPECT_EQ(got, want);
    EXPECT_FALSE(got.embedding.has_value());
    EXPECT_TRUE(got.providers.empty());
    EXPECT_EQ(got.ui.theme, "default-dark");
    EXPECT_FALSE(got.ui.runInTray);
    EXPECT_EQ(got.ui.speechTranscriptionMode, SpeechTranscriptionMode::LocalWhisper);
    EXPECT_FALSE(got.telegram.linkedUserId.has_value());
    EXPECT_EQ(got.telegram.pollOffset, 0u);
    EXPECT_FALSE(got.analytics.enabled);
    EXPECT_TRUE(got.imageOptimization.enabled);
}

TEST(ConfigJson, LenientReadingCases) {
    struct Case {
        const char* rest;  // appended to {"notesDir":"a","dbPath":"b",
        bool (*check)(const HalvoConfig&);
    };
    const Case cases[] = {
        {R"("imageOptimization":{}})", [](const HalvoConfig& c) { return c.imageOptimization.enabled; }},
        {R"("imageOptimization":{"enabled":false}})", [](const HalvoConfig& c) { return !c.imageOptimization.enabled; }},
        {R"("providers":[{"kind":"acp"}]})",
         [](const HalvoConfig& c) { return c.providers.size() == 1 && c.providers[0].enabled && !c.providers[0].apiKey; }},
        {R"("providers":[{"kind":"acp","enabled":false,"apiKey":null}]})",
         [](const HalvoConfig& c) { return !c.providers[0].enabled && !c.providers[0].apiKey; }},
        {R"("embedding":null})", [](const HalvoConfig& c) { return !c.embedding; }},
        {R"("ui":{"vaultLayoutPreferences":[{"notesDir":"/v","mode":"halvo_managed"}]}})",
         [](const HalvoConfig& c) {
             return c.ui.vaultLayoutPreferences.at(0).dailyNoteFormat == DailyNoteFormat::Auto &&
                    c.ui.vaultLayoutPreferences[0].mode == VaultLayoutOwnership::HalvoManaged;
         }},
        {R"("telegram":{"pollOffset":18446744073709551615,"linkedUserId":0}})",
         [](const HalvoConfig& c) { return c.telegram.pollOffset == 18446744073709551615ull && c.telegram.linkedUserId == 0u; }},
        {R"("embedding":{"baseUrl":"u","model":"m","apiKey":"k","dimensions":4294967295}})",
         [](const HalvoConfig& c) { return c.embedding && c.embedding->dimensions == 4294967295u; }},
        // Unknown members at any depth are skipped, whatever they hold, repeats included.
        {R"("future":{"x":[1,{"y":null}],"x":2},"ui":{"newThing":true,"theme":"t"},"providers":[{"kind":"k","extra":[]}]})",
         [](const HalvoConfig& c) { return c.ui.theme == "t" && c.providers.size() == 1; }},
        // Inside a text map a repeated key is not a field: the last value wins.
        {R"("providers":[{"kind":"x","env":{"A":"1","A":"2"}}]})",
         [](const HalvoConfig& c) { return c.providers[0].env == TextMap{{"A", "2"}}; }},
        {R"("ui":{"customThemeColors":{},"speechTranscriptionMode":"groq_api","activeProvider":null}})",
         [](const HalvoConfig& c) {
             // An empty map differs from an absent one: {} gives an optional that holds an empty
             // TextMap, whereas null for activeProvider gives an optional without a value.
             return c.ui.customThemeColors == TextMap{} && c.ui.speechTranscriptionMode == SpeechTranscriptionMode::GroqApi &&
                    !c.ui.activeProvider;
         }},
        {R"("telegram":{"recentTurns":[{"role":"whoever","content":""}]}})",
         [](const HalvoConfig& c) { return c.telegram.recentTurns.at(0).role == "whoever"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        EXPECT_TRUE(c.check(read_ok(with_base(c.rest))));
    }
}

TEST(ConfigJson, ErrorsNameTheFirstProblemAndItsPlace) {
    struct Case {
        std::string text;
        const char* message;
        int column;        // on line 1
        bool as_value;     // also checked through an already parsed value (no suffix)
    };
    // The column depends on the problem: a missing field is reported at the closing brace of its
    // object, a repeated one at the end of the second key, a wrong value at its last character. In
    // the second case the text before the repeated key takes 29 columns and "dbPath" with its
    // quotes eight more, which gives 37. The u32 case uses 4294967296, one above the largest value
    // that fits.
    const Case cases[] = {
        {R"({"dbPath":"x"})", "missing field `notesDir`", 14, true},
        {R"({"notesDir":"a","dbPath":"x","dbPath":"y"})", "duplicate field `dbPath`", 37, false},
        {with_base(R"("imageOptimization":null})"), "invalid type: null, expected struct ImageOptimizationConfig", 53, true},
        {with_base(R"("providers":[{"kind":"acp","enabled":null}]})"), "invalid type: null, expected a boolean", 70, true},
        {with_base(R"("embedding":{}})"), "missing field `baseUrl`", 43, true},
        {with_base(R"("ui":null})"), "invalid type: null, expected struct UiPreferences", 38, true},
        {with_base(R"("providers":null})"), "invalid type: null, expected a sequence", 45, true},
        {with_base(R"("telegram":null})"), "invalid type: null, expected struct TelegramIntegrationConfig", 44, true},
        {with_base(R"("ui":{"vaultLayoutPreferences":[{"notesDir":"/v"}]}})"), "missing field `mode`", 78, true},
        {with_base(R"("ui":{"vaultLayoutPreferences":[{"notesDir":"/v","mode":"Halvo_Managed"}]}})"),
         "unknown variant `Halvo_Managed`, expected one of `preserve_existing`, `halvo_managed`", 100, true},
        {with_base(R"("telegram":{"linkedUserId":-1}})"), "invalid value: integer `-1`, expected u64", 58, true},
        {with_base(R"("embedding":{"baseUrl":"u","model":"m","apiKey":"k","dimensions":4294967296}})"),
         "invalid value: integer `4294967296`, expected u32", 104, true},
        {with_base(R"("telegram":{"pollOffset":1.5}})"), "invalid type: floating point `1.5`, expected u64", 57, true},
        {with_base(R"("ui":{"speechTranscriptionMode":5}})"),
         "invalid type: integer `5`, expected enum SpeechTranscriptionMode", 62, true},
        {with_base(R"("providers":[{"kind":"x","env":{"A":1}}]})"), "invalid type: integer `1`, expected a string", 66, true},
        {with_base(R"("ui":{"theme":"a","theme":"b"}})"), "duplicate field `theme`", 54, false},
        {"[]", "invalid type: sequence, expected struct HalvoConfig", 2, true},
        {with_base(R"("providers":[{"kind":"x"},"y"]})"), "invalid type: string \"y\", expected struct ProviderConfig", 58, true},
        // A type error met before a repeat of the same key is the one reported.
        {with_base(R"("providers":[{"kind":5,"kind":"x"}]})"), "invalid type: integer `5`, expected a string", 51, false},
        {with_base(R"("telegram":{"recentTurns":[{"role":"user"}]}})"), "missing field `content`", 71, true},
        {with_base(R"("analytics":{"enabled":"yes"}})"), "invalid type: string \"yes\", expected a boolean", 57, true},
        {with_base(R"("ui":{"customThemeColors":["red"]}})"), "invalid type: sequence, expected a map", 62, true},
        {with_base(R"("providers":[{"kind":"x","args":"a b"}]})"), "invalid type: string \"a b\", expected a sequence", 66, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto from_text = halvo_config_from_text(c.text);
        ASSERT_FALSE(from_text.ok());
        EXPECT_EQ(from_text.error().message(), std::string(c.message) + " at line 1 column " + std::to_string(c.column));
        // A parsed JSON object keeps one entry per key, so the repeated-key cases cannot be put to
        // the value route: the repeat is gone before the reader sees it. The other cases must give
        // the same message without a position.
        if (!c.as_value) continue;
        auto from_value = halvo_config_from_json(nlohmann::json::parse(c.text));
        ASSERT_FALSE(from_value.ok());
        EXPECT_EQ(from_value.error().message(), c.message);
    }
}

TEST(ConfigJson, TextErrorsOnLaterLinesAndSyntax) {
    struct Case { const char* text; const char* want; };
    // Columns start again on each line: the 5 follows two blanks, the eight characters of
    // "dbPath", a colon and a blank, so it stands at 13. Empty input has no character to point at
    // and gives column 0; text that breaks off is placed at its last character, 25.
    const Case cases[] = {
        {"{\n  \"notesDir\": \"a\",\n  \"dbPath\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 13"},
        {"{\n  \"dbPath\": \"b\"\n}", "missing field `notesDir` at line 3 column 1"},
        {"{\n  \"notesDir\": \"a\",\n  \"notesDir\": \"a\"\n}", "duplicate field `notesDir` at line 3 column 12"},
        {R"({"notesDir":"a","dbPath":"b"} x)", "trailing characters at line 1 column 31"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"notesDir":"a","dbPath":)", "EOF while parsing a value at line 1 column 25"},
        // White space after the record is fine.
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = halvo_config_from_text(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_OK(halvo_config_from_text("{\"notesDir\":\"a\",\"dbPath\":\"b\"} \t\r\n"));
}

TEST(ConfigJson, NestedRecordsFromCommandArguments) {
    ASSERT_OK_AND_ASSIGN(auto provider, provider_config_from_json(nlohmann::json::parse(R"({"kind":"acp","agentId":"a"})")));
    EXPECT_EQ(provider.agentId, "a");
    EXPECT_TRUE(provider.enabled);
    // kind is the one field a provider must have. The message has no line or column, because the
    // reader receives an already parsed value.
    EXPECT_EQ(provider_config_from_json(nlohmann::json::parse("{}")).error().message(), "missing field `kind`");
    ASSERT_OK_AND_ASSIGN(auto list, provider_configs_from_json(nlohmann::json::parse(R"([{"kind":"a"},{"kind":"b"}])")));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].kind, "b");
    EXPECT_EQ(provider_configs_from_json(nlohmann::json::parse("{}")).error().message(),
              "invalid type: map, expected a sequence");
}

TEST(ConfigJson, WritingOmitsOnlyTheMarkedMembers) {
    // Absent optionals come in two sorts: serviceTier, openrouterProviderSlug and authEnv vanish
    // from the output, while apiKey and args are written as null.
    HalvoConfig c = read_ok(with_base(R"("providers":[{"kind":"x"}],"ui":{"customThemeColors":{}}})"));
    auto json = to_json(c);
    const auto& provider = json["providers"][0];
    EXPECT_FALSE(provider.contains("serviceTier"));
    EXPECT_FALSE(provider.contains("openrouterProviderSlug"));
    EXPECT_FALSE(provider.contains("authEnv"));
    // Fatal because provider is a const reference, and nlohmann::json does not allow its const
    // operator[] on a missing key.
    ASSERT_TRUE(provider.contains("apiKey"));
    EXPECT_TRUE(provider["apiKey"].is_null());
    EXPECT_TRUE(provider["args"].is_null());
    // A present but empty map is still written, as {}; only an absent one is left out, as the
    // second record below shows. Reading the output back can therefore tell the two apart.
    EXPECT_EQ(json["ui"]["customThemeColors"].dump(), "{}");
    EXPECT_FALSE(json["ui"].contains("lastSeenChangelogVersion"));
    EXPECT_TRUE(json["embedding"].is_null());

    // Unknown members are read without error but not held in the record, so they are lost when it
    // is written.
    HalvoConfig none = read_ok(R"({"notesDir":"a","dbPath":"b","unknown":1,"ui":{"x":2}})");
    auto written = to_json(none);
    EXPECT_FALSE(written["ui"].contains("customThemeColors"));
    EXPECT_FALSE(written.contains("unknown"));
    EXPECT_FALSE(written["ui"].contains("x"));
    EXPECT_EQ(write_config_compact(none).find(' '), std::string::npos);
}

TEST(ConfigJson, PrettyOutputMatchesGoldenFiles) {
    struct Case { const char* golden; HalvoConfig config; };
    // Only the two required fields are set and the rest stays as the type builds it. Unlike
    // default_config, this record has no acp provider.
    HalvoConfig minimal;
    minimal.notesDir = "./notes";
    minimal.dbPath = ".halvo/index.db";
    const Case cases[] = {{"full.json", full_record()}, {"minimal.json", minimal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        // Compared byte for byte, so indentation, member order and the end of the file all count.
        std::string want = testing::read_file(testing::source_dir() / "tests/config/golden" / c.golden);
        EXPECT_EQ(write_config_pretty(c.config), want);
    }
}

TEST(ConfigJson, WriteThenReadGivesTheSameRecord) {
    // The second record has empty strings for both required fields: they must be present but may
    // be empty.
    const HalvoConfig records[] = {full_record(), read_ok(R"({"notesDir":"","dbPath":""})")};
    for (const auto& record : records) {
        // Three routes must lead back to the same record: pretty text, compact text, and compact
        // text parsed to a value first.
        ASSERT_OK_AND_ASSIGN(auto pretty, halvo_config_from_text(write_config_pretty(record)));
        EXPECT_EQ(pretty, record);
        ASSERT_OK_AND_ASSIGN(auto compact, halvo_config_from_text(write_config_compact(record)));
        EXPECT_EQ(compact, record);
        ASSERT_OK_AND_ASSIGN(auto value, halvo_config_from_json(nlohmann::json::parse(write_config_compact(record))));
        EXPECT_EQ(value, record);
    }
}

TEST(ConfigJson, RecordsCompareFieldByField) {
    HalvoConfig a = full_record();
    HalvoConfig b = a;
    EXPECT_EQ(a, b);
    // Each edit lies below the top level: a value in an optional map, the text of one list
    // element, then whether an optional is set at all. b is copied from a again before each, so a
    // single difference decides.
    b.providers[0].env->at("Z_VAR") = "2";
    EXPECT_NE(a, b);
    b = a;
    b.telegram.recentTurns[1].content += " ";
    EXPECT_NE(a, b);
    b = a;
    b.ui.customThemeColors.reset();
    EXPECT_NE(a, b);
}

TEST(ConfigJson, LayoutValueWriters) {
    // The field writers add one member per call to an object the caller supplies; the value writer
    // used last returns the bare value instead.
    nlohmann::json status = nlohmann::json::object();
    write_layout_ownership_field(status, "mode", VaultLayoutOwnership::HalvoManaged);
    write_daily_note_format_field(status, "dailyNoteFormat", DailyNoteFormat::Obsidian);
    // nlohmann::json keeps object keys sorted, so dailyNoteFormat comes out before mode although
    // mode was written first.
    EXPECT_EQ(status.dump(), R"({"dailyNoteFormat":"obsidian","mode":"halvo_managed"})");
    EXPECT_EQ(write_layout_ownership_value<nlohmann::json>(VaultLayoutOwnership::PreserveExisting), "preserve_existing");
}

}  // namespace
}  // namespace halvo
