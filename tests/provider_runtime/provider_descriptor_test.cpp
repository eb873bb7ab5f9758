/*
 * Holds the built-in provider table against a second copy written out here, so a changed, added or
 * reordered entry shows up as a failure. The same copy gives the expected kinds for the JSON form
 * sent to the pages, whose keys and their order are checked separately. Lookups by kind are
 * compared with the listed records, by value and by address. The last test feeds JSON text to the
 * reader and checks its defaults and the exact wording of its errors.
 */
#include "provider_runtime/provider_descriptor.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

using Exec = ProviderExecutionKind;
using Session = ProviderSessionKind;
using Auth = ProviderAuthMode;

// One expected record. Optional texts are plain pointers with nullptr for absent, and opt()
// converts them before the comparison. The two description fields have no column here; some of
// them are checked in DescriptionsAndModelOptions.
struct Row {
    const char* kind;
    const char* label;
    const char* settingsLabel;  // nullptr = absent
    const char* setupLabel;
    Exec execution;
    Session session;
    Auth auth;
    bool defaultEnabled;
    bool visibleInUi;
    const char* unconfiguredText;
    const char* unavailableText;
    const char* defaultModel;
    // Just the number of options; the values and labels of some are compared in a later test.
    size_t modelOptions;
};

// The built-in table as the pages and the configuration rely on it.
const Row k_table[] = {
    {"claude", "Claude Code", "Claude Code login", "Claude Code", Exec::AgentRuntime, Session::ProviderNative,
     Auth::External, false, false, nullptr, "run: claude login", "claude-sonnet-4-6", 3},
    {"codex", "Codex / ChatGPT+", "Codex / ChatGPT subscription", nullptr, Exec::AgentRuntime, Session::ProviderNative,
     Auth::External, false, false, nullptr, "install codex CLI", "gpt-5.4-mini", 3},
    {"acp", "Existing AI app (ACP)", "Existing AI app or subscription (ACP)", "Use another AI app", Exec::AgentRuntime,
     Session::ProviderNative, Auth::InApp, true, true, "not configured", "finish ACP setup in Settings", nullptr, 0},
    {"openai-api", "OpenAI-compatible", "OpenAI-compatible API", "OpenAI-compatible API", Exec::RawApi,
     Session::HalvoManaged, Auth::Config, false, true, "not configured", "check credentials", "gpt-5-mini", 0},
    {"anthropic-api", "Anthropic-compatible", "Anthropic-compatible API", "Anthropic-compatible API", Exec::RawApi,
     Session::HalvoManaged, Auth::Config, false, true, "not configured", "check credentials", "claude-sonnet-4-6", 0},
    {"openrouter-api", "OpenRouter", "OpenRouter API", "OpenRouter API", Exec::RawApi, Session::HalvoManaged,
     Auth::Config, false, true, "not configured", "check credentials", "moonshotai/kimi-k2.6", 0},
    {"halvo-cloud", "Halvo Cloud", "Halvo Cloud", "Halvo Cloud", Exec::RawApi, Session::HalvoManaged, Auth::Config,
     false, false, "not configured", "check credentials", "gpt-4o-mini", 0},
    {"kimi-coding", "Kimi Coding", "Kimi Coding", nullptr, Exec::RawApi, Session::HalvoManaged, Auth::Config, false,
     false, "not configured", "check credentials", "kimi-for-coding", 0},
};

// Keeps absent and empty apart: nullptr becomes nullopt, while "" would become a present, empty
// string.
std::optional<std::string> opt(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

TEST(ProviderDescriptors, TableMatchesInOrder) {
    const auto& list = provider_descriptor_list();
    // Stops the test on a different length, which keeps k_table[i] in range below. Since records
    // are compared by index, a new provider needs its row at the same position in both tables.
    ASSERT_EQ(list.size(), std::size(k_table));
    for (size_t i = 0; i < list.size(); ++i) {
        const Row& want = k_table[i];
        const auto& d = list[i];
        SCOPED_TRACE(want.kind);
        EXPECT_EQ(d.kind, want.kind);
        EXPECT_EQ(d.label, want.label);
        EXPECT_EQ(d.settingsLabel, opt(want.settingsLabel));
        EXPECT_EQ(d.setupLabel, opt(want.setupLabel));
        EXPECT_EQ(d.executionKind, want.execution);
        EXPECT_EQ(d.sessionKind, want.session);
        EXPECT_EQ(d.authMode, want.auth);
        EXPECT_EQ(d.defaultEnabled, want.defaultEnabled);
        EXPECT_EQ(d.visibleInUi, want.visibleInUi);
        EXPECT_EQ(d.unconfiguredText, opt(want.unconfiguredText));
        EXPECT_EQ(d.unavailableText, opt(want.unavailableText));
        EXPECT_EQ(d.defaultModel, opt(want.defaultModel));
        EXPECT_EQ(d.modelOptions.size(), want.modelOptions);
        // Looking the kind up gives the same record.
        const auto* found = find_provider_descriptor(want.kind);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, d);
    }
}

TEST(ProviderDescriptors, DescriptionsAndModelOptions) {
    const auto* codex = find_provider_descriptor("codex");
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(codex->setupDescription, std::nullopt);
    EXPECT_EQ(codex->settingsDescription, "Use the Codex CLI with your existing ChatGPT or Codex access.");
    // Has to be an ASSERT, since indexing a shorter list below would be undefined behaviour.
    ASSERT_EQ(codex->modelOptions.size(), 3u);
    EXPECT_EQ(codex->modelOptions[0], (ProviderModelOption{"gpt-5.4-mini", "gpt-5.4-mini (default)"}));
    EXPECT_EQ(codex->modelOptions[2], (ProviderModelOption{"gpt-5.2", "gpt-5.2"}));

    const auto* claude = find_provider_descriptor("claude");
    ASSERT_NE(claude, nullptr);
    // The three escaped bytes are the UTF-8 form of an em dash. A hex escape takes in as many hex
    // digits as follow it, so the space after \x94 is what ends it.
    EXPECT_EQ(claude->setupDescription,
              "Use your existing Claude Code login. No API key needed \xE2\x80\x94 just run `claude login` in Terminal first.");
    EXPECT_EQ(claude->modelOptions[1], (ProviderModelOption{"claude-opus-4-6", "claude-opus-4-6"}));

    const auto* kimi = find_provider_descriptor("kimi-coding");
    ASSERT_NE(kimi, nullptr);
    EXPECT_EQ(kimi->settingsDescription, std::nullopt);
    EXPECT_EQ(kimi->setupDescription, std::nullopt);

    const auto* openai = find_provider_descriptor("openai-api");
    ASSERT_NE(openai, nullptr);
    EXPECT_EQ(openai->settingsDescription, openai->setupDescription);
    EXPECT_TRUE(openai->modelOptions.empty());
}

TEST(ProviderDescriptors, UnknownKindsFindNothing) {
    // Lookup is by exact text: a different case ("ACP", "Codex"), a trailing space or an empty
    // string finds nothing.
    for (const char* kind : {"ACP", "", "acp ", "chatgpt-oauth", "Codex"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(find_provider_descriptor(kind), nullptr);
    }
}

TEST(ProviderDescriptors, LookupReturnsTheSameRecordEveryTime) {
    // Compares addresses, not contents. The second key is a temporary string, so the pointer must
    // lead to a lasting record that does not hang on the key's storage.
    EXPECT_EQ(find_provider_descriptor("acp"), find_provider_descriptor(std::string("acp")));
    auto copy = clone_provider_descriptor(*find_provider_descriptor("acp"));
    // Changing the clone must not reach the shared record, which the other callers of the lookup
    // see too.
    copy.label = "changed";
    EXPECT_EQ(find_provider_descriptor("acp")->label, "Existing AI app (ACP)");
}

TEST(ProviderDescriptors, PagesFormHasFifteenKeysInOrder) {
    auto json = provider_descriptors_to_json();
    ASSERT_EQ(json.size(), 8u);
    // The order counts as well as the names, and it is not that of Row: unavailableText comes
    // before unconfiguredText here.
    const char* keys[] = {"kind", "label", "settingsLabel", "settingsDescription", "setupLabel", "setupDescription",
                          "executionKind", "sessionKind", "authMode", "defaultEnabled", "visibleInUi",
                          "unavailableText", "unconfiguredText", "defaultModel", "modelOptions"};
    for (size_t i = 0; i < json.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(json[i]["kind"], k_table[i].kind);
        // Stops on any other count, so that k stays within keys in the loop below.
        ASSERT_EQ(json[i].size(), 15u);
        size_t k = 0;
        for (auto it = json[i].begin(); it != json[i].end(); ++it, ++k) EXPECT_EQ(it.key(), keys[k]);
    }
    // Positions follow k_table: index 1 is codex and index 2 is acp.
    const auto& codex = json[1];
    // An absent text is written as null instead of being left out, which is how each record keeps
    // its fifteen keys.
    EXPECT_TRUE(codex["setupLabel"].is_null());
    EXPECT_TRUE(codex["setupDescription"].is_null());
    EXPECT_EQ(codex["modelOptions"][0].dump(), R"j({"value":"gpt-5.4-mini","label":"gpt-5.4-mini (default)"})j");
    const auto& acp = json[2];
    EXPECT_TRUE(acp["defaultModel"].is_null());
    // A provider without model options gets an empty list, not null, unlike the absent texts.
    EXPECT_EQ(acp["modelOptions"].dump(), "[]");
    EXPECT_EQ(acp["authMode"], "in_app");
    EXPECT_EQ(acp["sessionKind"], "provider_native");
    EXPECT_EQ(acp["executionKind"], "agent_runtime");
    EXPECT_EQ(acp["defaultEnabled"], true);
    EXPECT_EQ(acp["visibleInUi"], true);
}

TEST(ProviderDescriptors, ReaderDefaultsAndErrors) {
    // Gives the five fields this record gets by with, plus an unknown one that is passed over. The
    // two flags left out default differently: defaultEnabled to false, visibleInUi to true.
    ASSERT_OK_AND_ASSIGN(auto minimal, read_provider_descriptors(
        R"([{"kind":"x","label":"X","executionKind":"raw_api","sessionKind":"adapter_managed","authMode":"none","extra":1}])"));
    ASSERT_EQ(minimal.size(), 1u);
    EXPECT_FALSE(minimal[0].defaultEnabled);
    EXPECT_TRUE(minimal[0].visibleInUi);
    EXPECT_EQ(minimal[0].sessionKind, ProviderSessionKind::AdapterManaged);
    EXPECT_EQ(minimal[0].authMode, ProviderAuthMode::None);

    struct Case { const char* text; const char* want; };
    // The columns count from 1 and point at the character where the reader noticed the problem. In
    // the last case the 1 is the tenth character; in the first, column 50 is the closing quote of
    // "RAW_API"; a missing field is known only at the closing brace, column 81.
    const Case cases[] = {
        {R"([{"kind":"x","label":"X","executionKind":"RAW_API","sessionKind":"halvo_managed","authMode":"none"}])",
         "unknown variant `RAW_API`, expected one of `raw_api`, `agent_runtime` at line 1 column 50"},
        {R"([{"kind":"x","label":"X","executionKind":"raw_api","sessionKind":"halvo_managed"}])",
         "missing field `authMode` at line 1 column 81"},
        {R"([{"kind":1}])", "invalid type: integer `1`, expected a string at line 1 column 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_provider_descriptors(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.want);
    }
    // Called on a bare word, the parsers give the same wording without a line and column. Case
    // matters here too: IN_APP is not in_app.
    EXPECT_EQ(parse_provider_auth_mode("IN_APP").error().message(),
              "unknown variant `IN_APP`, expected one of `config`, `external`, `in_app`, `none`");
    EXPECT_EQ(parse_provider_session_kind("x").error().message(),
              "unknown variant `x`, expected one of `halvo_managed`, `adapter_managed`, `provider_native`");
}

}  // namespace
}  // namespace halvo
