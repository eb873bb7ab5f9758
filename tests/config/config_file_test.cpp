/*
 * Drives the file side of the configuration through real files in temporary folders: loading,
 * normalising, writing and finding the app data folder. A load test writes bytes, loads them, then
 * compares both the returned record and the bytes left on disk, since loading may rewrite its
 * input. Expected file text usually comes from write_config_pretty, so these tests also lean on
 * the reader and writer in config_json. The last test changes XDG_DATA_HOME and HOME for the whole
 * process and puts them back at its end.
 */
#include "config/config_file.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_json.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Opens an object with both required fields and ends in a comma, so a text built on it must append
// at least one more member and the closing brace.
constexpr const char* k_base = R"({"notesDir":"/v","dbPath":"db",)";

const ProviderConfig* find_kind(const HalvoConfig& c, std::string_view kind) {
    for (const auto& p : c.providers)
        if (p.kind == kind) return &p;
    return nullptr;
}

size_t count_kind(const HalvoConfig& c, std::string_view kind) {
    size_t n = 0;
    for (const auto& p : c.providers) n += p.kind == kind;
    return n;
}

TEST(ConfigFile, DefaultRecordAndBuiltinProviders) {
    auto builtins = builtin_provider_configs();
    ASSERT_EQ(builtins.size(), 1u);
    ProviderConfig acp;
    acp.kind = "acp";
    EXPECT_EQ(builtins[0], acp);

    HalvoConfig c = default_config();
    EXPECT_EQ(c.notesDir, "./notes");
    EXPECT_EQ(c.dbPath, ".halvo/index.db");
    EXPECT_EQ(c.providers, builtins);
    EXPECT_EQ(c.ui, UiPreferences{});
    EXPECT_EQ(c.telegram, TelegramIntegrationConfig{});
    EXPECT_EQ(c.analytics, AnalyticsConfig{});
    EXPECT_TRUE(c.imageOptimization.enabled);
    // The defaults must be a fixed point of normalising; otherwise a file holding them would be
    // rewritten as soon as it was loaded.
    EXPECT_EQ(normalize_config(c), c);
    EXPECT_EQ(write_config_pretty(c), read_file(testing::source_dir() / "tests/config/golden/default.json"));
}

TEST(ConfigFile, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto c, load_config(dir / "sub" / ".halvo.json"));
    EXPECT_EQ(c, default_config());
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

// One row of the table below. The checks are lambdas without captures, which lets them convert to
// a plain function pointer, and they return void because ASSERT macros need that.
struct NormalizeCase {
    const char* name;
    std::string text;
    bool rewritten;
    void (*check)(const HalvoConfig&);
};

// Each case is a file on disk: loading must normalise it and rewrite the file exactly when
// normalising changed the record.
TEST(ConfigFile, LoadingNormalisesAndRewritesOnlyOnChange) {
    // Each text lists an acp provider unless the case is about its absence: a missing one is
    // added, which by itself would force a rewrite.
    const NormalizeCase cases[] = {
        {"empty providers get the built-in one", std::string(k_base) + R"("providers":[]})", true,
         [](const HalvoConfig& c) {
             ASSERT_EQ(c.providers.size(), 1u);
             EXPECT_EQ(c.providers[0].kind, "acp");
             EXPECT_FALSE(c.providers[0].model);
         }},
        {"acp with a model keeps it", std::string(k_base) + R"("providers":[{"kind":"acp","model":"m"}]})", false,
         [](const HalvoConfig& c) { EXPECT_EQ(c.providers.at(0).model, "m"); }},
        {"acp with an empty model keeps it", std::string(k_base) + R"("providers":[{"kind":"acp","model":""}]})", false,
         [](const HalvoConfig& c) { EXPECT_EQ(c.providers.at(0).model, ""); }},
        {"built-in goes after the user's providers",
         std::string(k_base) + R"("providers":[{"kind":"openai-api"},{"kind":"acp","enabled":false},{"kind":"acp"}]})", false,
         [](const HalvoConfig& c) {
             // Three go in and three stay: the two acp entries are not merged, the disabled one
             // remains disabled, and no further built-in entry is added.
             EXPECT_EQ(c.providers.size(), 3u);
             EXPECT_FALSE(c.providers[1].enabled);
         }},
        {"obsolete kind becomes codex",
         std::string(k_base) +
             R"("providers":[{"kind":"chatgpt-oauth"},{"kind":"openai-api"},{"kind":"acp"}],"ui":{"activeProvider":"chatgpt-oauth"}})",
         true,
         [](const HalvoConfig& c) {
             // chatgpt-oauth leaves the front, openai-api and acp move up to 0 and 1, and a new
             // enabled codex goes to the end. The active provider named the removed kind, so it
             // and the active model move to codex.
             ASSERT_EQ(c.providers.size(), 3u);
             EXPECT_EQ(c.providers[0].kind, "openai-api");
             EXPECT_EQ(c.providers[1].kind, "acp");
             EXPECT_EQ(c.providers[2].kind, "codex");
             EXPECT_EQ(c.providers[2].model, "gpt-5.4-mini");
             EXPECT_TRUE(c.providers[2].enabled);
             EXPECT_EQ(c.ui.activeProvider, "codex");
             EXPECT_EQ(c.ui.activeModel, "gpt-5.4-mini");
         }},
        {"obsolete kind with a disabled codex",
         std::string(k_base) +
             R"("providers":[{"kind":"chatgpt-oauth"},{"kind":"codex","enabled":false,"model":"x"},{"kind":"acp"}],"ui":{"activeProvider":"chatgpt-oauth","activeModel":"old"}})",
         true,
         [](const HalvoConfig& c) {
             // The existing codex entry is reused and stays disabled. A disabled entry does not
             // supply its model, so activeModel becomes the fallback gpt-5.4-mini, neither "x" nor
             // the earlier "old".
             EXPECT_EQ(count_kind(c, "codex"), 1u);
             EXPECT_FALSE(find_kind(c, "codex")->enabled);
             EXPECT_EQ(c.ui.activeProvider, "codex");
             EXPECT_EQ(c.ui.activeModel, "gpt-5.4-mini");
         }},
        {"obsolete kind with an enabled codex that has a model",
         std::string(k_base) +
             R"("providers":[{"kind":"codex","model":"gpt-5.2"},{"kind":"chatgpt-oauth"},{"kind":"acp"}],"ui":{"activeProvider":"chatgpt-oauth"}})",
         true,
         [](const HalvoConfig& c) {
             EXPECT_EQ(c.providers.size(), 2u);
             EXPECT_EQ(c.ui.activeModel, "gpt-5.2");
         }},
        {"first enabled codex without a model wins over a later one with a model",
         std::string(k_base) +
             R"("providers":[{"kind":"codex","enabled":false,"model":"a"},{"kind":"codex"},{"kind":"codex","model":"b"},{"kind":"chatgpt-oauth"},{"kind":"acp"}],"ui":{"activeProvider":"chatgpt-oauth"}})",
         true,
         [](const HalvoConfig& c) {
             // The disabled entry with model a is passed over and the second, the first enabled
             // one, is chosen. It names no model, so the fallback applies; the search does not go
             // on to b.
             EXPECT_EQ(count_kind(c, "codex"), 3u);
             EXPECT_EQ(c.ui.activeModel, "gpt-5.4-mini");
         }},
        {"obsolete kind not active: only removed",
         std::string(k_base) +
             R"("providers":[{"kind":"chatgpt-oauth"},{"kind":"acp"}],"ui":{"activeProvider":"acp","activeModel":"m"}})",
         true,
         [](const HalvoConfig& c) {
             // The move to codex depends on the obsolete kind being active. With acp active the
             // entry is just removed, and the selected provider and model stay.
             EXPECT_EQ(c.providers.size(), 1u);
             EXPECT_EQ(count_kind(c, "codex"), 0u);
             EXPECT_EQ(c.ui.activeProvider, "acp");
             EXPECT_EQ(c.ui.activeModel, "m");
         }},
        {"active obsolete kind without such a provider: nothing changes",
         std::string(k_base) + R"("providers":[{"kind":"acp"}],"ui":{"activeProvider":"chatgpt-oauth"}})", false,
         [](const HalvoConfig& c) { EXPECT_EQ(c.ui.activeProvider, "chatgpt-oauth"); }},
        {"unknown bot provider dropped",
         std::string(k_base) + R"("providers":[{"kind":"acp"}],"telegram":{"botProvider":"claude"}})", true,
         [](const HalvoConfig& c) { EXPECT_FALSE(c.telegram.botProvider); }},
        {"bot provider differing in capitals dropped",
         std::string(k_base) + R"("providers":[{"kind":"acp"}],"telegram":{"botProvider":"OpenAI-API"}})", true,
         [](const HalvoConfig& c) { EXPECT_FALSE(c.telegram.botProvider); }},
        {"known bot provider kept",
         std::string(k_base) + R"("providers":[{"kind":"acp"}],"telegram":{"botProvider":"openrouter-api"}})", false,
         [](const HalvoConfig& c) { EXPECT_EQ(c.telegram.botProvider, "openrouter-api"); }},
        {"half a link is no link",
         std::string(k_base) +
             R"("providers":[{"kind":"acp"}],"telegram":{"linkedUserId":7,"rollingSummary":"s","activeHalvoSessionId":"x","exchangeCount":3,"pollOffset":99,"recentTurns":[{"role":"user","content":"c"}],"pendingLinkCodeHash":"h","botProvider":"halvo-cloud"}})",
         true,
         [](const HalvoConfig& c) {
             // The chat id is absent, so the user id is discarded together with the conversation:
             // summary, session, count and turns. The poll offset, pending code and bot provider
             // do not depend on the link and survive.
             EXPECT_FALSE(c.telegram.linkedUserId);
             EXPECT_FALSE(c.telegram.linkedChatId);
             EXPECT_FALSE(c.telegram.rollingSummary);
             EXPECT_FALSE(c.telegram.activeHalvoSessionId);
             EXPECT_EQ(c.telegram.exchangeCount, 0u);
             EXPECT_TRUE(c.telegram.recentTurns.empty());
             EXPECT_EQ(c.telegram.pollOffset, 99u);
             EXPECT_EQ(c.telegram.pendingLinkCodeHash, "h");
             EXPECT_EQ(c.telegram.botProvider, "halvo-cloud");
         }},
        {"full link keeps the memory",
         std::string(k_base) +
             R"("providers":[{"kind":"acp"}],"telegram":{"linkedUserId":7,"linkedChatId":8,"rollingSummary":"s","exchangeCount":3}})",
         false,
         [](const HalvoConfig& c) {
             EXPECT_EQ(c.telegram.rollingSummary, "s");
             EXPECT_EQ(c.telegram.exchangeCount, 3u);
         }},
        {"token and pending code switch the bridge on",
         std::string(k_base) +
             R"("providers":[{"kind":"acp"}],"telegram":{"hasSavedToken":true,"pendingLinkCodeHash":"h","pendingLinkCodeExpiresAt":"t"}})",
         true, [](const HalvoConfig& c) { EXPECT_TRUE(c.telegram.enabled); }},
        {"no token: bridge stays off",
         std::string(k_base) +
             R"("providers":[{"kind":"acp"}],"telegram":{"hasSavedToken":false,"pendingLinkCodeHash":"h","pendingLinkCodeExpiresAt":"t"}})",
         false, [](const HalvoConfig& c) { EXPECT_FALSE(c.telegram.enabled); }},
        {"token without expiry: bridge stays off",
         std::string(k_base) + R"("providers":[{"kind":"acp"}],"telegram":{"hasSavedToken":true,"pendingLinkCodeHash":"h"}})",
         false, [](const HalvoConfig& c) { EXPECT_FALSE(c.telegram.enabled); }},
        {"bridge never switched off", std::string(k_base) + R"("providers":[{"kind":"acp"}],"telegram":{"enabled":true}})",
         false, [](const HalvoConfig& c) { EXPECT_TRUE(c.telegram.enabled); }},
        {"unknown member alone causes no rewrite",
         std::string(k_base) + R"("providers":[{"kind":"acp"}],"someFutureSetting":{"a":1}})", false,
         [](const HalvoConfig& c) { EXPECT_EQ(c.notesDir, "/v"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path path = dir / ".halvo.json";
        write_file(path, c.text);
        ASSERT_OK_AND_ASSIGN(auto loaded, load_config(path));
        c.check(loaded);
        // Normalising must settle in one pass. If a second pass changed the record again, the next
        // load would find a difference and rewrite the file once more.
        EXPECT_EQ(normalize_config(loaded), loaded);
        std::string on_disk = read_file(path);
        // The inputs are compact one-line texts, so an unwanted pretty rewrite shows up even when
        // the record is equal. This also proves that an unknown member remains on disk after a
        // load.
        if (c.rewritten)
            EXPECT_EQ(on_disk, write_config_pretty(loaded));
        else
            EXPECT_EQ(on_disk, c.text);
    }
}

TEST(ConfigFile, NormalizeLeavesItsArgumentAndOtherFieldsAlone) {
    ASSERT_OK_AND_ASSIGN(auto input, halvo_config_from_text(
        std::string(k_base) + R"("embedding":{"baseUrl":"u","model":"m","apiKey":"k","dimensions":3},"ui":{"theme":"t","activeProvider":"chatgpt-oauth"},"providers":[{"kind":"chatgpt-oauth"}],"analytics":{"enabled":true},"imageOptimization":{"enabled":false}})"));
    // The input has an active obsolete provider, so normalising has real changes to make; the copy
    // would reveal one made to the argument itself.
    HalvoConfig copy = input;
    HalvoConfig out = normalize_config(input);
    EXPECT_EQ(input, copy);
    EXPECT_EQ(out.embedding, input.embedding);
    EXPECT_EQ(out.ui.theme, "t");
    EXPECT_EQ(out.analytics, input.analytics);
    EXPECT_EQ(out.imageOptimization, input.imageOptimization);
    EXPECT_EQ(out.notesDir, "/v");
    EXPECT_EQ(out.dbPath, "db");
    // Removing the obsolete entry leaves an empty list, to which both acp and codex are added.
    // Their order is fixed: acp first, then codex.
    ASSERT_EQ(out.providers.size(), 2u);
    EXPECT_EQ(out.providers[0].kind, "acp");
    EXPECT_EQ(out.providers[1].kind, "codex");
}

TEST(ConfigFile, LoadErrors) {
    struct Case { const char* name; std::string bytes; const char* want; };
    // The record in the second case is 29 characters long, so the x stands at column 30; the
    // missing dbPath is reported at the closing brace, column 16. The bytes c0 af are an overlong
    // form of a slash, which UTF-8 forbids.
    const Case cases[] = {
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"text after the record", R"({"notesDir":"a","dbPath":"b"}x)", "trailing characters at line 1 column 30"},
        {"not UTF-8", "{\"notesDir\":\"\xff\",\"dbPath\":\"b\"}", "stream did not contain valid UTF-8"},
        {"overlong UTF-8", "{\"notesDir\":\"\xc0\xaf\",\"dbPath\":\"b\"}", "stream did not contain valid UTF-8"},
        {"missing dbPath", R"({"notesDir":"a"})", "missing field `dbPath` at line 1 column 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / ".halvo.json", c.bytes);
        auto r = load_config(dir / ".halvo.json");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.want);
        // A failed load must leave the bytes as they were and not replace them with defaults.
        EXPECT_EQ(read_file(dir / ".halvo.json"), c.bytes);
    }
    TempDir dir;
    // A folder in the file's place is not the same as a missing file: it gives an error, not the
    // defaults.
    fs::create_directory(dir / ".halvo.json");
    auto r = load_config(dir / ".halvo.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Is a directory");
}

TEST(ConfigFile, WriteCreatesFolderAndWritesNormalisedPrettyFileOwnerOnly) {
    TempDir dir;
    fs::path path = dir / "a" / "b" / ".halvo.json";
    // No providers are set, so this record is not in normal form. The file must gain the acp
    // entry, which shows that writing normalises first.
    HalvoConfig c;
    c.notesDir = "/v";
    c.dbPath = "db";
    ASSERT_OK(write_config_json(c, path));
    std::string text = read_file(path);
    EXPECT_EQ(text, write_config_pretty(normalize_config(c)));
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\n  \"dbPath\": \"db\",\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);  // no temporary left
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file type bits; what remains is read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_OK_AND_ASSIGN(auto loaded, load_config(path));
    EXPECT_EQ(loaded, normalize_config(c));
}

TEST(ConfigFile, ConcurrentWritersNeverMixTheirBytes) {
    TempDir dir;
    fs::path path = dir / ".halvo.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; path
        // may be a reference since it outlives the joins.
        threads.emplace_back([&path, t] {
            HalvoConfig c = default_config();
            // Records of different sizes, so a mixture would not parse or would differ.
            c.notesDir = "/vault/" + std::string(size_t(200 * t + 1), char('a' + t));
            for (int i = 0; i < 10; ++i) EXPECT_OK(write_config_json(c, path));
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_OK_AND_ASSIGN(auto loaded, load_config(path));
    ASSERT_GT(loaded.notesDir.size(), 7u);
    // "/vault/" takes seven characters, so index 7 is the first repeated letter. It gives back the
    // thread and so the length: c means t = 2 and 401 letters. Another count or a second letter
    // would be a mixture of two writes.
    char letter = loaded.notesDir[7];
    EXPECT_EQ(loaded.notesDir, "/vault/" + std::string(size_t(200 * (letter - 'a') + 1), letter));
}

TEST(ConfigFile, WriteErrors) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto folder = write_config_json(default_config(), dir / "file" / ".halvo.json");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Not a directory");

    // A non-empty folder in the file's place cannot be renamed over.
    fs::create_directories(dir / "cfg" / ".halvo.json" / "inside");
    auto rename = write_config_json(default_config(), dir / "cfg" / ".halvo.json");
    ASSERT_FALSE(rename.ok());
    // The temporary file's name varies, so its changing part is blanked to * before the
    // comparison. The message must name both ends of the rename.
    EXPECT_EQ(testing::blank_temp_names(rename.error().message()),
              "renaming " + (dir / "cfg" / ".halvo.*.tmp").string() + " -> " + (dir / "cfg" / ".halvo.json").string());
}

TEST(ConfigFile, AppDataFolderFollowsXdgDataHome) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may invalidate what getenv returned. The old pointers are used
    // afterwards only to tell an unset variable from an empty one.
    std::string saved_xdg = old_xdg ? old_xdg : "";
    std::string saved_home = old_home ? old_home : "";

    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("HOME", "/home/u", 1);
    ASSERT_OK_AND_ASSIGN(auto with_xdg, default_app_data_dir());
    EXPECT_EQ(with_xdg, fs::path("/xdg/data/app.halvo.desktop"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative XDG_DATA_HOME is treated as if it were unset, and the folder falls back to
    // .local/share under HOME.
    ASSERT_OK_AND_ASSIGN(auto relative, default_app_data_dir());
    EXPECT_EQ(relative, fs::path("/home/u/.local/share/app.halvo.desktop"));
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_OK_AND_ASSIGN(auto without, default_app_data_dir());
    EXPECT_EQ(without, fs::path("/home/u/.local/share/app.halvo.desktop"));
    EXPECT_EQ(config_file_path(without), fs::path("/home/u/.local/share/app.halvo.desktop/.halvo.json"));

    // XDG_DATA_HOME is unset by now, so it needs restoring only if it had a value. HOME still
    // holds the test's value and must be removed if it was unset before.
    if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
}

}  // namespace
}  // namespace halvo
