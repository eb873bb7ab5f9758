/*
 * Drives the configuration commands through the command table against a temporary data folder with
 * real SQLite files, real file locks and a local HTTP server. Hooks and the emitter note what a
 * save sets off, so the tests can check both what happened and in which order. A save that goes
 * through makes the notes folder, opens the database, puts the record in force, emits its events
 * and then runs the notes, tray, bot and analytics steps. Failures at different points of that
 * path show what is kept: before the save the old record stays, after it the new one does.
 */
#include "commands/config_commands.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "config/config_update_lock.h"
#include "http/local_server.h"
#include "state/app_state.h"
#include "state/vault_lock.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using json = nlohmann::json;
using testing::rejected;
using testing::resolved;
using testing::TempDir;

// A configured application: AppState over a temporary data folder, the configuration commands,
// hooks that record what set_config asked of them.
struct ConfigFixture {
    // Declared first because the state and the base record are built from its path, and members
    // are destroyed in reverse, so the folder goes last.
    TempDir dir;
    testing::TestApp t;
    std::shared_ptr<AppState> state;
    CommandTable table;
    std::vector<std::string> calls;  // hooks, in order
    std::mutex calls_mutex;

    ConfigFixture() {
        // Starts with an empty connection, so a database that is present later was opened by
        // set_config. Calling base() this early works because it reads only dir, which is already
        // built.
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, base());
        t.app->states().manage(state);
        register_config_commands(table);
        auto& hooks = t.app->hooks();
        // The attempt is noted before the outcome is decided, so a refused open still appears in
        // calls. The file name unopenable.db is the switch for a failure, whose outer context is
        // the text a command should answer.
        hooks.open_database = [this](const HalvoConfig&, const std::filesystem::path& path) -> Result<DbConnection> {
            note("open_database " + path.filename().string());
            if (path.filename() == "unopenable.db") return Error("opening db " + path.string()).context("outer");
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            return DbConnection(db);
        };
        hooks.apply_tray_setting = [this](bool on) -> Result<void> {
            note(on ? "tray on" : "tray off");
            // Read through this at call time, so a test can switch the failure on after the
            // fixture is built. The step has been noted by then.
            if (tray_fails) return Error("main thread is gone");
            return {};
        };
        hooks.start_telegram_bridge = [this] { note("telegram"); };
        hooks.record_analytics_event = [this](std::string_view name, const std::optional<json>&) -> Result<void> {
            note("analytics " + std::string(name));
            return {};
        };
        hooks.notes_dir_changed = [this](const std::filesystem::path& p) { note("notes " + p.filename().string()); };
    }

    // Locked because the concurrency test saves from several threads, and their hooks append to
    // the same list.
    void note(std::string call) {
        std::lock_guard lock(calls_mutex);
        calls.push_back(std::move(call));
    }

    // The notes folder is only named here, not created, which lets a test see that a save makes
    // it. dbPath is relative and is resolved against the data folder.
    HalvoConfig base() {
        HalvoConfig config = default_config();
        config.notesDir = (dir / "vault").string();
        config.dbPath = "index.db";
        return config;
    }

    Answer set(const HalvoConfig& config) { return set_text(write_config_compact(config)); }
    // Takes raw text so that tests can send what a HalvoConfig cannot express, such as a repeated
    // key or a missing field.
    Answer set_text(const std::string& config_json) {
        return t.call(table, "set_config", "{\"config\":" + config_json + "}");
    }
    HalvoConfig in_force() { return state->copy_config().value(); }

    bool tray_fails = false;
};

TEST(ConfigCommands, GetConfigAnswersTheRecordWithKeysInClear) {
    ConfigFixture f;
    HalvoConfig config = f.base();
    ProviderConfig openai;
    openai.kind = "openai-api";
    openai.apiKey = "sk-secret";
    openai.enabled = false;
    config.providers.push_back(openai);
    config.embedding = EmbeddingConfig{"http://e", "m", "emb-key", 8};
    ASSERT_EQ(f.set(config), resolved("null"));
    Answer got = f.t.call(f.table, "get_config");
    // The answer is the normalized form of the record that was sent, in compact form, not an echo
    // of the text.
    EXPECT_EQ(got, resolved(write_config_compact(normalize_config(config))));
    EXPECT_NE(got.text.find("sk-secret"), std::string::npos);
    EXPECT_NE(got.text.find("emb-key"), std::string::npos);
}

TEST(ConfigCommands, IsConfiguredOnlyForAnAbsoluteNotesFolder) {
    struct Case {
        const char* notes_dir;
        bool want;
    };
    // Only the form of the path counts: /home/me/notes need not exist, and the root folder is
    // accepted as well.
    const Case cases[] = {{"./notes", false}, {"", false}, {"notes", false}, {"/home/me/notes", true}, {"/", true}};
    ConfigFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes_dir);
        // Written straight into the state, because going through set_config would try to create
        // these folders.
        ASSERT_OK(f.state->config.with([&](HalvoConfig& config) { config.notesDir = c.notes_dir; }));
        EXPECT_EQ(f.t.call(f.table, "is_configured"), resolved(c.want ? "true" : "false"));
    }
}

TEST(ConfigCommands, UnreadableRecordsChangeNothing) {
    struct Case {
        const char* config;
        const char* want;
    };
    // A fault inside a nested provider is still reported against the argument config, without a
    // path to the provider. A config of null is a wrong type, whereas leaving config out, tried
    // after the loop, is a missing key.
    const Case cases[] = {
        {R"({"dbPath":"x"})", "invalid args `config` for command `set_config`: missing field `notesDir`"},
        {R"({"notesDir":"/n","dbPath":"x","dbPath":"y"})", "invalid args `config` for command `set_config`: duplicate field `dbPath`"},
        {R"({"notesDir":"/n","dbPath":"x","providers":[{"enabled":true}]})",
         "invalid args `config` for command `set_config`: missing field `kind`"},
        {"null", "invalid args `config` for command `set_config`: invalid type: null, expected struct HalvoConfig"},
    };
    ConfigFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(f.set_text(c.config), rejected(c.want));
    }
    EXPECT_EQ(f.t.call(f.table, "set_config", "{}"),
              rejected("invalid args `config` for command `set_config`: command set_config missing required key config"));
    EXPECT_EQ(f.in_force(), f.base());
    // The fixture never writes this file, so its absence shows that no refused record reached the
    // disk.
    EXPECT_FALSE(std::filesystem::exists(f.dir / ".halvo.json"));
    EXPECT_TRUE(f.t.emitter->events().empty());
    EXPECT_TRUE(f.calls.empty());
}

TEST(ConfigCommands, EventsFollowTheChangeInOrder) {
    // Adds an active provider whose change can be tested. The after functions call this again
    // because they too start from the base record, not from the result of before.
    auto with_provider = [](HalvoConfig c) {
        ProviderConfig codex;
        codex.kind = "codex";
        codex.apiKey = "k1";
        codex.baseUrl = "http://a";
        codex.model = "m1";
        c.providers.push_back(codex);
        c.ui.activeProvider = "codex";
        return c;
    };
    struct Case {
        const char* name;
        std::function<HalvoConfig(HalvoConfig)> before;
        std::function<HalvoConfig(HalvoConfig)> after;
        std::vector<testing::RecordedEvent> want;
    };
    auto same = [](HalvoConfig c) { return c; };
    const std::string unchanged_provider = R"({"provider":null,"model":null,"providerChanged":false})";
    // The model is null although the provider has m1: the event carries the active model from the
    // ui settings, not the provider's own.
    const std::string codex_unchanged = R"({"provider":"codex","model":null,"providerChanged":false})";
    const std::string codex_changed = R"({"provider":"codex","model":null,"providerChanged":true})";
    // theme_changed comes first and only when the theme or the colours differ, where absent and
    // empty colours count as different. The other two events follow each save, even an unchanged
    // one. providerChanged turns true for a new base URL, service tier, enabled flag or active
    // provider, but not for a new key or environment. A new active model turns it true for codex,
    // which has an enabled provider, and not for gemini, which has none.
    const Case cases[] = {
        {"unchanged record", same, same,
         {{"config_changed", "{}"}, {"provider_changed", unchanged_provider}}},
        {"theme", same, [](HalvoConfig c) { c.ui.theme = "light"; return c; },
         {{"theme_changed", R"({"theme":"light","customColors":null})"}, {"config_changed", "{}"}, {"provider_changed", unchanged_provider}}},
        {"colours from absent to empty", same, [](HalvoConfig c) { c.ui.customThemeColors = TextMap{}; return c; },
         {{"theme_changed", R"({"theme":"default-dark","customColors":{}})"}, {"config_changed", "{}"}, {"provider_changed", unchanged_provider}}},
        {"colours from a map to absent", [](HalvoConfig c) { c.ui.customThemeColors = TextMap{{"bg", "#000"}}; return c; }, same,
         {{"theme_changed", R"({"theme":"default-dark","customColors":null})"}, {"config_changed", "{}"}, {"provider_changed", unchanged_provider}}},
        {"colour value", [](HalvoConfig c) { c.ui.customThemeColors = TextMap{{"bg", "#000"}}; return c; },
         [](HalvoConfig c) { c.ui.customThemeColors = TextMap{{"bg", "#111"}}; return c; },
         {{"theme_changed", R"({"theme":"default-dark","customColors":{"bg":"#111"}})"}, {"config_changed", "{}"}, {"provider_changed", unchanged_provider}}},
        {"key only", with_provider, [&](HalvoConfig c) { c = with_provider(c); c.providers.back().apiKey = "k2"; c.providers.back().env = TextMap{{"A", "1"}}; return c; },
         {{"config_changed", "{}"}, {"provider_changed", codex_unchanged}}},
        {"base URL", with_provider, [&](HalvoConfig c) { c = with_provider(c); c.providers.back().baseUrl = "http://b"; return c; },
         {{"config_changed", "{}"}, {"provider_changed", codex_changed}}},
        {"service tier", with_provider, [&](HalvoConfig c) { c = with_provider(c); c.providers.back().serviceTier = "flex"; return c; },
         {{"config_changed", "{}"}, {"provider_changed", codex_changed}}},
        {"provider off", with_provider, [&](HalvoConfig c) { c = with_provider(c); c.providers.back().enabled = false; return c; },
         {{"config_changed", "{}"}, {"provider_changed", codex_changed}}},
        {"active model", with_provider, [&](HalvoConfig c) { c = with_provider(c); c.ui.activeModel = "m2"; return c; },
         {{"config_changed", "{}"}, {"provider_changed", R"({"provider":"codex","model":"m2","providerChanged":true})"}}},
        {"active model without an enabled provider of the kind",
         [](HalvoConfig c) { c.ui.activeProvider = "gemini"; return c; },
         [](HalvoConfig c) { c.ui.activeProvider = "gemini"; c.ui.activeModel = "m2"; return c; },
         {{"config_changed", "{}"}, {"provider_changed", R"({"provider":"gemini","model":"m2","providerChanged":false})"}}},
        {"active provider", same, [](HalvoConfig c) { c.ui.activeProvider = "gemini"; return c; },
         {{"config_changed", "{}"}, {"provider_changed", R"({"provider":"gemini","model":null,"providerChanged":true})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row keeps one row's record from becoming the starting point of
        // the next.
        ConfigFixture f;
        ASSERT_EQ(f.set(c.before(f.base())), resolved("null"));
        // Drops the events of the preparing save, so that only those of the tested change are
        // compared.
        f.t.emitter->clear();
        ASSERT_EQ(f.set(c.after(f.base())), resolved("null"));
        EXPECT_EQ(f.t.emitter->events(), c.want);
    }
}

TEST(ConfigCommands, EverySaveReopensTheDatabaseAndFollowsTrayBotAndConsent) {
    ConfigFixture f;
    HalvoConfig config = f.base();
    ASSERT_EQ(f.set(config), resolved("null"));
    EXPECT_TRUE(f.state->has_db());
    // The folder did not exist before, so the save created it.
    EXPECT_TRUE(std::filesystem::exists(f.dir / "vault"));
    // All four changes go into one save, which fixes the order of their steps: notes, tray, bot,
    // analytics, after the database is opened.
    config.ui.runInTray = true;
    config.telegram.enabled = true;
    config.analytics.enabled = true;
    config.notesDir = (f.dir / "other").string();
    ASSERT_EQ(f.set(config), resolved("null"));
    ASSERT_EQ(f.set(config), resolved("null"));  // unchanged: only the database again
    config.analytics.enabled = false;
    ASSERT_EQ(f.set(config), resolved("null"));  // consent off sends nothing
    // Four saves give four opens. The first has no notes entry because its folder equals the one
    // already in force, and only the second save turns anything on.
    EXPECT_EQ(f.calls, (std::vector<std::string>{
                           "open_database index.db",
                           "open_database index.db", "notes other", "tray on", "telegram", "analytics analytics_enabled",
                           "open_database index.db",
                           "open_database index.db"}));
}

TEST(ConfigCommands, SetConfigHoldsTheUpdateLockFromCopyToDatabaseSwap) {
    ConfigFixture f;
    std::vector<int> flock_errors;
    // Replaces the fixture's hook with a probe that runs in the middle of set_config, at the
    // moment the lock has to be held.
    f.t.app->hooks().open_database = [&](const HalvoConfig&, const std::filesystem::path& path) -> Result<DbConnection> {
        // Stands for halvo-cli: another open file description on the lock file.
        int fd = ::open(ConfigUpdateLock::lock_file_path(f.state->config_path).c_str(), O_RDWR | O_CLOEXEC);
        // A flock belongs to the open file description, so this new one conflicts even within the
        // same process. LOCK_NB makes it fail at once instead of waiting for the command that is
        // running this very hook. A lock file that cannot be opened and a lock that is free both
        // give 0, which fails the comparison below.
        flock_errors.push_back(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0);
        if (fd >= 0) ::close(fd);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        return DbConnection(db);
    };
    ASSERT_EQ(f.set(f.base()), resolved("null"));
    // Exactly one entry also shows that the hook ran, and ran once.
    EXPECT_EQ(flock_errors, std::vector<int>{EWOULDBLOCK});
}

// If one save could slip between another's record and its database swap, the open file and the
// saved dbPath would end up belonging to different saves.
TEST(ConfigCommands, ConcurrentSetConfigsLeaveTheDatabaseOfTheRecordInForce) {
    ConfigFixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 5; ++i) {
                HalvoConfig config = f.base();
                // The names run from index-0-0.db to index-3-4.db, so the 20 saves all differ and
                // the final file identifies its save.
                config.dbPath = "index-" + std::to_string(t) + "-" + std::to_string(i) + ".db";
                EXPECT_EQ(f.set(config), resolved("null"));
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string want = (f.dir / f.in_force().dbPath).string();
    // Asks SQLite itself which file is open, so the check does not depend on what the state
    // believes.
    auto open_file = f.state->with_db([](sqlite3& db) -> Result<std::string> { return std::string(sqlite3_db_filename(&db, "main")); });
    ASSERT_OK(open_file);
    EXPECT_EQ(open_file.value(), want);
}

TEST(ConfigCommands, AChangedNotesFolderMovesTheVaultClaim) {
    ConfigFixture f;
    std::filesystem::create_directories(f.dir / "vault");
    // The fixture sets up no claim, so the test takes one on the present folder, which has to
    // exist first.
    f.state->vault_claim = std::make_shared<VaultClaim>();
    ASSERT_OK(f.state->vault_claim->claim(f.dir / "vault"));

    // Another process owns the new folder: refused with the start-up's message, nothing saved.
    std::filesystem::create_directories(f.dir / "owned" / ".halvo");
    int fd = ::open((f.dir / "owned" / ".halvo" / "owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A second open file description conflicts as another process's would.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The claim on the new folder must be won before anything is saved; otherwise the record would
    // point to a vault this process does not own.
    HalvoConfig owned = f.base();
    owned.notesDir = (f.dir / "owned").string();
    EXPECT_EQ(f.set(owned), rejected("Failed to start Halvo because the vault is in use: vault is already owned by "
                                     "another Halvo process ()"));
    EXPECT_EQ(f.in_force(), normalize_config(f.base()));
    ::close(fd);

    HalvoConfig moved = f.base();
    moved.notesDir = (f.dir / "moved").string();
    ASSERT_EQ(f.set(moved), resolved("null"));
    EXPECT_EQ(f.state->vault_claim->lock_path(), f.dir / "moved" / ".halvo" / "owner.lock");
    // Moving the claim also removes the old lock file, so the former folder is left without one.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "vault" / ".halvo" / "owner.lock"));
    // The same folder spelt otherwise keeps the claim it has.
    moved.notesDir = (f.dir / "moved" / "." ).string();
    // As text the path ends in moved/. and differs from the one in force, so a plain string
    // comparison would take it for a move.
    ASSERT_EQ(f.set(moved), resolved("null"));
    EXPECT_EQ(f.state->vault_claim->lock_path(), f.dir / "moved" / ".halvo" / "owner.lock");
}

TEST(ConfigCommands, FailuresBeforeTheSaveKeepTheOldRecord) {
    ConfigFixture f;
    ASSERT_EQ(f.set(f.base()), resolved("null"));
    f.t.emitter->clear();
    f.calls.clear();

    HalvoConfig unopenable = f.base();
    unopenable.dbPath = "unopenable.db";
    // The theme changes too, so a save or event that came too early would be visible in the checks
    // below.
    unopenable.ui.theme = "light";
    EXPECT_EQ(f.set(unopenable), rejected("outer"));

    HalvoConfig blocked = f.base();
    // A regular file as the parent makes creating the vault folder fail with the system's own
    // message, which the command passes on.
    testing::write_file(f.dir / "file", "x");
    blocked.notesDir = (f.dir / "file" / "vault").string();
    EXPECT_EQ(f.set(blocked), rejected("Not a directory"));

    EXPECT_EQ(f.in_force(), normalize_config(f.base()));
    EXPECT_TRUE(f.t.emitter->events().empty());
    // The blocked folder adds no entry: its failure comes before the database is opened.
    EXPECT_EQ(f.calls, std::vector<std::string>{"open_database unopenable.db"});
}

TEST(ConfigCommands, AFailedTrayHandOverAnswersAfterTheEvents) {
    ConfigFixture f;
    f.tray_fails = true;
    HalvoConfig config = f.base();
    config.ui.runInTray = true;
    config.telegram.enabled = true;
    EXPECT_EQ(f.set(config), rejected("main thread is gone"));
    EXPECT_EQ(f.in_force(), normalize_config(config)) << "the record was saved before the tray step";
    EXPECT_EQ(f.t.emitter->names(), (std::vector<std::string>{"config_changed", "provider_changed"}));
    // The bot is enabled in this record but not started, because the failed tray step ends the
    // command before the later ones.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"open_database index.db", "tray on"}));
}

// The memory is tied to the provider: a change drops the session, the count and the recent turns,
// while the rolling summary survives.
TEST(ConfigCommands, ChangingTheBotProviderClearsTheBotsMemory) {
    ConfigFixture f;
    HalvoConfig config = f.base();
    config.telegram.linkedUserId = 1;
    config.telegram.linkedChatId = 2;
    config.telegram.botProvider = "openai-api";
    ASSERT_EQ(f.set(config), resolved("null"));
    config.telegram.activeHalvoSessionId = "s1";
    config.telegram.exchangeCount = 4;
    config.telegram.rollingSummary = "summary";
    config.telegram.recentTurns = {{"user", "hi"}};
    ASSERT_EQ(f.set(config), resolved("null"));
    EXPECT_EQ(f.in_force().telegram.exchangeCount, 4u) << "same provider keeps the memory";

    // The record sent here still carries session s1, a count of 4 and one turn, so it is the save
    // that clears them, not the sender.
    config.telegram.botProvider = "openrouter-api";
    ASSERT_EQ(f.set(config), resolved("null"));
    auto telegram = f.in_force().telegram;
    EXPECT_FALSE(telegram.activeHalvoSessionId);
    EXPECT_EQ(telegram.exchangeCount, 0u);
    EXPECT_TRUE(telegram.recentTurns.empty());
    EXPECT_EQ(telegram.rollingSummary, "summary");
}

// OpenRouter providers are checked against a fake models API before the record is saved.
struct FakeModels {
    testing::LocalServer local;
    // Guards endpoint_paths, which the server's threads fill while the test thread reads it.
    std::mutex mutex;
    std::vector<std::string> endpoint_paths;

    FakeModels() {
        json models = {{"data",
                        {{{"id", "acme/tools"}}, {{"id", "acme/plain"}}, {{"id", "moonshotai/kimi-k2.6"}},
                         {{"id", "acme/pinned"}}}}};
        // The list is captured by value because the local variable ends with the constructor.
        local.server().Get("/api/v1/models", [models](const httplib::Request&, httplib::Response& res) {
            res.set_content(models.dump(), "application/json");
        });
        // The pattern takes in slashes, so a request for /api/v1/models/acme/tools/endpoints
        // yields the model acme/tools. Noting it shows which models were checked and in what
        // order.
        local.server().Get("/api/v1/models/(.*)/endpoints", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                endpoint_paths.push_back(req.matches[1]);
            }
            json endpoints = json::array();
            std::string model = req.matches[1];
            if (model == "acme/tools" || model == "moonshotai/kimi-k2.6")
                endpoints.push_back({{"name", "A"}, {"supported_parameters", {"tools"}}});
            if (model == "acme/plain") endpoints.push_back({{"name", "A"}, {"supported_parameters", {"temperature"}}});
            // Only the fast endpoint supports tools, so the outcome depends on which one is pinned
            // and whether fallbacks are allowed.
            if (model == "acme/pinned") {
                endpoints.push_back({{"name", "Slow"}, {"tag", "slow"}, {"supported_parameters", {"temperature"}}});
                endpoints.push_back({{"name", "Fast"}, {"tag", "fast"}, {"supported_parameters", {"tools"}}});
            }
            res.set_content(json{{"data", {{"endpoints", endpoints}}}}.dump(), "application/json");
        });
        // Points the model check at this server for the whole process, so it has to be set before
        // set_config runs.
        setenv("HALVO_OPENROUTER_BASE_URL", local.base_url().c_str(), 1);
    }
    // Without this, later tests in the same process would be sent to a server that has stopped.
    ~FakeModels() { unsetenv("HALVO_OPENROUTER_BASE_URL"); }
    std::vector<std::string> probed() {
        std::lock_guard lock(mutex);
        return endpoint_paths;
    }
};

// No model and an empty model are different inputs: the first falls back to a default, the second
// is refused.
ProviderConfig openrouter(std::optional<std::string> model, std::optional<std::string> key = "sk-or") {
    ProviderConfig provider;
    provider.kind = "openrouter-api";
    provider.apiKey = std::move(key);
    provider.model = std::move(model);
    return provider;
}

TEST(ConfigCommands, OpenRouterProvidersAreCheckedBeforeSaving) {
    FakeModels fake;
    ConfigFixture f;
    ASSERT_EQ(f.set(f.base()), resolved("null"));
    f.t.emitter->clear();

    HalvoConfig refused = f.base();
    refused.notesDir = (f.dir / "new-vault").string();
    auto disabled = openrouter("acme/plain");
    disabled.enabled = false;
    // The disabled provider and the one with a blank key are skipped. acme/tools passes,
    // acme/plain offers only temperature and is refused, and acme/unlisted is not reached, which
    // leaves two probed models.
    refused.providers = {disabled, openrouter("acme/plain", "   "), openrouter("acme/tools"), openrouter("acme/plain"),
                         openrouter("acme/unlisted")};
    EXPECT_EQ(f.set(refused), rejected("This model/provider does not support tools, so Halvo cannot safely update notes with it."));
    EXPECT_EQ(fake.probed(), (std::vector<std::string>{"acme/tools", "acme/plain"}));
    EXPECT_EQ(f.in_force(), normalize_config(f.base()));
    EXPECT_TRUE(std::filesystem::exists(f.dir / "new-vault")) << "the folder is made before the check";
    EXPECT_TRUE(f.t.emitter->events().empty());

    HalvoConfig empty_model = f.base();
    empty_model.providers = {openrouter("")};
    EXPECT_EQ(f.set(empty_model), rejected("Enter an OpenRouter model."));

    HalvoConfig default_model = f.base();
    default_model.providers = {openrouter(std::nullopt)};
    EXPECT_EQ(f.set(default_model), resolved("null"));
    // The model that was filled in is checked like a chosen one, so the default must support tools
    // too.
    EXPECT_EQ(fake.probed().back(), "moonshotai/kimi-k2.6");
}

TEST(ConfigCommands, UnsetFallbacksAreAllowedAsInTheSettingsCheck) {
    FakeModels fake;
    ConfigFixture f;
    HalvoConfig config = f.base();
    auto pinned = openrouter("acme/pinned");
    pinned.openrouterProviderSlug = "slow";
    config.providers = {pinned};
    // The pinned endpoint lacks tools but another has them: accepted while fallbacks are not
    // switched off.
    EXPECT_EQ(f.set(config), resolved("null"));
    // With fallbacks off only the slow endpoint counts, and it lacks tools, so the record accepted
    // a moment ago is refused.
    config.providers[0].openrouterAllowFallbacks = false;
    EXPECT_EQ(f.set(config), rejected("This model/provider does not support tools, so Halvo cannot safely update notes with it."));
    config.providers[0].openrouterAllowFallbacks = true;
    // Allowed fallbacks do not excuse an unknown slug: the pinned provider must exist for the
    // model.
    config.providers[0].openrouterProviderSlug = "missing";
    EXPECT_EQ(f.set(config), rejected("That OpenRouter provider was not found for this model."));
}

TEST(ConfigCommands, ProviderSummaryLeavesOutKeysAndEnvironments) {
    ProviderConfig provider;
    provider.kind = "codex";
    provider.apiKey = "secret";
    provider.model = "m";
    provider.env = TextMap{{"A", "b"}};
    // Without a provider the summary is empty, even when a model is given.
    EXPECT_EQ(provider_config_to_json(std::nullopt, "x"), "");
    // With no model passed in, the provider's own m is used. Unset fields appear as null, while
    // the key and the environment are left out altogether, and comparing the whole text would
    // expose either of them.
    EXPECT_EQ(provider_config_to_json(provider, std::nullopt),
              R"({"kind":"codex","enabled":true,"model":"m","serviceTier":null,"openrouterProviderSlug":null,)"
              R"("openrouterAllowFallbacks":null,"baseUrl":null,"command":null,"args":null,"installMode":null,)"
              R"("registryAgentId":null,"managedVersion":null,"managedDistribution":null,"agentId":null})");
    // A model passed in replaces the provider's own in the summary.
    EXPECT_NE(provider_config_to_json(provider, "other").find(R"("model":"other")"), std::string::npos);
}

}  // namespace
}  // namespace halvo
