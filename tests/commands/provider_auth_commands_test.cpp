// Provider authentication on both secret back ends (the keychain is a private gnome-keyring on
// its own session bus; the secrets file is read back with the real `age`), with the fake sidecar
// recording the requests it is sent.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "acp_installer/launch_spec.h"
#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "commands/provider_auth_commands.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "core/process.h"
#include "secure_storage/age_secrets_file.h"
#include "secure_storage/secret_backend.h"
#include "secure_storage/age_test_seam.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"
#include "sidecar/sidecar_supervisor.h"
#include "sidecar/sidecar_test_support.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ProviderConfig provider(std::string kind) {
    ProviderConfig config;
    config.kind = std::move(kind);
    return config;
}

// Runs each test once per secret back end, with a configuration file, an app state and a live fake
// sidecar. The constructor sets the environment first, since the back end is chosen there, and
// starts the sidecar last.
class ProviderAuth : public ::testing::TestWithParam<SecretBackend> {
protected:
    ProviderAuth() {
        // The work factor is a power of two for scrypt, so 10 means 1024 rounds, which keeps each
        // write of the file quick. It is set for the whole process, and the destructor puts the
        // default back.
        set_age_write_work_factor_for_tests(10);
        env.set("HALVO_SECRETS_FILE", (data / ".halvo.secrets.age").string());
        if (GetParam() == SecretBackend::Age) {
            env.set("HALVO_SECRET_BACKEND", "age");
            env.set("HALVO_SECRETS_PASSPHRASE", "test passphrase");
        } else {
            env.set("HALVO_SECRET_BACKEND", "keychain");
            // Keeps a passphrase from the surrounding environment out of the keychain run.
            env.unset("HALVO_SECRETS_PASSPHRASE");
        }
        fs::create_directories(data);
        HalvoConfig config = default_config();
        // Left unnormalised so that the launch spec test can tell a plain join with the data
        // folder from a cleaned-up path.
        config.notesDir = "./vault/../notes";
        auto acp = provider("acp");
        acp.command = "/usr/bin/agent";
        acp.args = std::vector<std::string>{"--acp"};
        auto api = provider("openai-api");
        api.authEnvNames = std::vector<std::string>{"OPENAI_API_KEY"};
        // The order matters: the tests reach the API provider as providers[0] and the ACP provider
        // as providers[1].
        config.providers = {api, acp};
        // The file and the state start out equal, so a later difference between them comes from
        // the command under test.
        MUST(write_config_json(config, data / ".halvo.json"));
        state = std::make_shared<AppState>(data / ".halvo.json", data, DbConnection{}, config);
        t.app->states().manage(state);
        register_provider_auth_commands(table);
        // Must come before the spawn, because a process gets its environment when it starts and
        // would not see a log path set later.
        testing::set_fake_environment({{"FAKE_REQUEST_LOG", (dir / "requests").string()}});
        set_sidecar_launcher({testing::fake_sidecar_path(), 5000ms});
        MUST(spawn_sidecar(t.app));
    }
    ~ProviderAuth() override {
        // The sidecar goes first: the supervisor's tasks stay on the pool while it runs, so
        // waiting for an idle pool before that would not end.
        shutdown_sidecar();
        t.tasks->wait_idle();
        // Keychain entries are not files in the temporary folder and would outlive the test, so
        // they are deleted by the names that were remembered. The age file lies in that folder. A
        // failed delete is ignored, as some names were never stored or are already gone.
        if (GetParam() == SecretBackend::Keychain)
            for (const auto& [key, names] : stored_keys) (void)delete_provider_auth_env(key, names);
        set_age_write_work_factor_for_tests(k_age_default_work_factor);
    }

    // The supervisor's tasks run on the pool for the whole test, so a call is not waited for by
    // the pool going idle: these commands answer before the dispatcher returns.
    Answer call(const std::string& command, const nlohmann::json& args) {
        testing::AnswerBox box;
        invoke_command(table, t.invocation(command, args.dump(), box.reply()));
        auto answers = box.wait_for(1);
        // An empty list means that no answer came in time. It becomes a rejection with its own
        // text, so the caller's comparison fails readably instead of reading the front of an empty
        // vector.
        return answers.empty() ? testing::rejected("no answer") : answers.front();
    }
    // The requests the sidecar has read, once there are `count` of them.
    std::vector<nlohmann::json> requests(size_t count) {
        std::vector<nlohmann::json> out;
        testing::eventually([&] {
            // Every attempt reads the whole log again from the start, so what the last attempt
            // found has to be dropped or requests would be counted twice.
            out.clear();
            std::ifstream file(dir / "requests");
            for (std::string line; std::getline(file, line);)
                if (!line.empty()) out.push_back(nlohmann::json::parse(line));
            return out.size() >= count;
        });
        // After a timeout this is simply a shorter list. A count of 0 returns what is in the log
        // now, without waiting.
        return out;
    }
    // Gives the raw line rather than parsed JSON, so a test can compare the exact text sent, key
    // order included. The call to requests is there only to wait until the line exists.
    std::string request_line(size_t index) {
        requests(index + 1);
        std::ifstream file(dir / "requests");
        std::string line;
        for (size_t i = 0; i <= index; ++i) std::getline(file, line);
        return line;
    }
    // Worked out from the configuration as it is now, so it needs the ACP provider still in second
    // place.
    std::string acp_key() { return provider_identity_key(MUST(state->copy_config()).providers[1]); }
    std::string saved_file() { return testing::read_file(data / ".halvo.json"); }
    std::vector<std::string> config_changes() {
        std::vector<std::string> out;
        for (const auto& event : t.emitter->events())
            if (event.name == "config_changed") out.push_back(event.payload);
        return out;
    }
    // Tests call this before they store anything, so that the destructor can clean up even when a
    // failed ASSERT ends the test early.
    void remember(const std::string& key, std::vector<std::string> names) { stored_keys.emplace_back(key, std::move(names)); }

    testing::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    fs::path data = dir / "data";
    testing::ScopedEnv env;
    testing::TestApp t;
    CommandTable table;
    std::shared_ptr<AppState> state;
    std::vector<std::pair<std::string, std::vector<std::string>>> stored_keys;
};

TEST_P(ProviderAuth, RefusesProvidersWithoutInAppAuthentication) {
    // One kind is configured but signs in with an API key, the other is unknown; both get the same
    // refusal. The three commands are given the same arguments, and those a command has no use for
    // do no harm.
    for (const char* kind : {"openai-api", "nope"}) {
        SCOPED_TRACE(kind);
        for (const char* command : {"prepare_provider_auth", "authenticate_provider", "disconnect_provider_auth"}) {
            Answer answer = call(command, {{"provider", kind}, {"methodId", "m"}, {"envVars", {{"A", "x"}}}});
            EXPECT_EQ(answer, testing::rejected(std::string("Selected provider \"") + kind +
                                                "\" does not support in-app authentication."));
        }
    }
    Answer preview = call("prepare_provider_auth_preview",
                          {{"providerConfig", {{"kind", "openai-api"}, {"enabled", true}}}, {"notesDir", "/n"}});
    EXPECT_EQ(preview, testing::rejected("Selected provider \"openai-api\" does not support in-app authentication."));
    EXPECT_EQ(call("prepare_provider_auth", {{"provider", "acp"}}), testing::resolved("null"));
    // The log keeps the order of arrival, so a request from one of the refused calls would stand
    // before this one and raise the count.
    EXPECT_EQ(requests(1).size(), 1u) << "only the last call reached the sidecar";
    EXPECT_TRUE(config_changes().empty());
}

TEST_P(ProviderAuth, PrepareSendsTheLaunchSpecWithTheResolvedNotesFolder) {
    ASSERT_EQ(call("prepare_provider_auth", {{"provider", "acp"}}), testing::resolved("null"));
    // The path is only joined, so "./" and "../" stay in the expected text.
    const std::string notes = (data / "./vault/../notes").string();
    // The whole line is compared: unset fields are sent as null and keys are sorted, so a new
    // field in the provider configuration changes this text. terminalAuthSupported is added on the
    // way out and is not part of the stored configuration.
    EXPECT_EQ(request_line(0),
              R"({"notesDir":")" + notes +
                  R"(","origin":null,"provider":"acp","providerConfig":{"agentId":null,"apiKey":null,"args":["--acp"],"authEnv":null,"authEnvNames":null,"baseUrl":null,"command":"/usr/bin/agent","enabled":true,"env":null,"installMode":null,"kind":"acp","managedDistribution":null,"managedVersion":null,"model":null,"openrouterAllowFallbacks":null,"openrouterProviderSlug":null,"registryAgentId":null,"serviceTier":null,"terminalAuthSupported":true},"type":"auth_prepare"})");

    auto config = MUST(state->copy_config());
    // Without a configured provider the request still goes out, with a null providerConfig, so the
    // sidecar can use its own defaults for the kind.
    config.providers.pop_back();  // no "acp" provider left
    ASSERT_OK(state->config.replace(config));
    ASSERT_EQ(call("prepare_provider_auth", {{"provider", "acp"}, {"origin", "settings-auth"}}), testing::resolved("null"));
    auto second = requests(2)[1];
    EXPECT_TRUE(second["providerConfig"].is_null());
    EXPECT_EQ(second["origin"], "settings-auth");

    // The preview takes everything from its arguments: it works although the state no longer has
    // an ACP provider, and the notes folder is passed on without being joined to the data folder.
    ASSERT_EQ(call("prepare_provider_auth_preview", {{"providerConfig", {{"kind", "acp"}, {"command", "/x"}, {"enabled", true}}},
                                                     {"notesDir", "relative/as-given"},
                                                     {"origin", "setup-auth"}}),
              testing::resolved("null"));
    auto third = requests(3)[2];
    EXPECT_EQ(third["notesDir"], "relative/as-given");
    EXPECT_EQ(third["providerConfig"]["terminalAuthSupported"], true);
}

TEST_P(ProviderAuth, AuthenticateKeepsValuesInTheStoreAndNamesInTheFile) {
    // A blank value removes the variable: empty on the keychain, blanks only in the file.
    const std::string blank = GetParam() == SecretBackend::Age ? "   " : "";
    const std::string key = acp_key();
    // Names all three variables this test may store, before the first of them is written.
    remember(key, {"A", "B", "C"});
    ASSERT_EQ(call("authenticate_provider",
                   {{"provider", "acp"}, {"methodId", "token"}, {"envVars", {{"A", "x-secret"}, {"B", blank}}}, {"origin", "main-chat"}}),
              testing::resolved("null"));
    auto config = MUST(state->copy_config());
    // B was blank, so it is missing from the list of names as well as from the store.
    EXPECT_EQ(config.providers[1].authEnvNames, std::vector<std::string>{"A"});
    EXPECT_EQ(config.providers[1].authEnv, (TextMap{{"A", "x-secret"}})) << "in memory";
    EXPECT_NE(saved_file().find("\"authEnvNames\""), std::string::npos);
    EXPECT_EQ(saved_file().find("x-secret"), std::string::npos) << "never in the configuration file";
    EXPECT_EQ(MUST(get_provider_auth_env(key, {"A", "B"})), (std::map<std::string, std::string>{{"A", "x-secret"}}));
    // One sign-in gives exactly one change event, and its payload carries no settings.
    EXPECT_EQ(config_changes(), std::vector<std::string>{"{}"});
    auto sent = requests(1)[0];
    EXPECT_EQ(sent["type"], "authenticate");
    EXPECT_EQ(sent["methodId"], "token");
    // The sidecar needs the value itself, so the request carries it although the configuration
    // file holds only the name.
    EXPECT_EQ(sent["providerConfig"]["authEnv"], (nlohmann::json{{"A", "x-secret"}}));
    EXPECT_EQ(sent["providerConfig"]["authEnvNames"], (nlohmann::json{"A"}));

    // A later authentication replaces the list; the value it no longer lists leaves the store.
    ASSERT_EQ(call("authenticate_provider", {{"provider", "acp"}, {"methodId", "token"}, {"envVars", {{"C", "y"}}}}),
              testing::resolved("null"));
    EXPECT_EQ(MUST(state->copy_config()).providers[1].authEnvNames, std::vector<std::string>{"C"});
    // The key was worked out before the first sign-in and still finds the values after the second,
    // so it must not depend on the list of names. A name that is not stored is left out of the
    // result and is no error.
    EXPECT_EQ(MUST(get_provider_auth_env(key, {"A", "C"})), (std::map<std::string, std::string>{{"C", "y"}}));

    if (GetParam() == SecretBackend::Age) {
        // The file as the real age tool reads it.
        ProcessSpec spec;
        // age asks for the passphrase on a terminal, so script provides one and passes its
        // standard input on. With -e it returns the exit status of age, which the check on
        // run.status relies on.
        spec.program = "script";
        const fs::path out = dir / "decrypted.json";
        spec.args = {"-qec", "age -d -o '" + out.string() + "' '" + (data / ".halvo.secrets.age").string() + "'", "/dev/null"};
        auto run = MUST(run_process(spec, "test passphrase\n"));
        ASSERT_TRUE(run.status.success()) << run.standard_output << run.standard_error;
        auto entries = nlohmann::json::parse(testing::read_file(out))["entries"];
        // Comparing the whole map also shows that nothing remains of A. An entry is named after
        // the provider key and the variable, as "provider:<key>:C".
        EXPECT_EQ(entries, (nlohmann::json{{"provider:" + key + ":C", "y"}}));
    }

    // Without variables nothing is stored or saved: the launch spec goes out as it is.
    t.emitter->clear();
    // A null envVars means "leave the variables alone", unlike a blank value, which removes one.
    ASSERT_EQ(call("authenticate_provider", {{"provider", "acp"}, {"methodId", "login"}, {"envVars", nullptr}}),
              testing::resolved("null"));
    EXPECT_TRUE(config_changes().empty());
    EXPECT_EQ(requests(3)[2]["providerConfig"]["authEnv"], (nlohmann::json{{"C", "y"}})) << "read from the store";
}

TEST_P(ProviderAuth, PreviewAnswersTheConfigurationWithNamesOnly) {
    nlohmann::json given = {{"kind", "acp"}, {"command", "/usr/bin/agent"}, {"enabled", true}, {"authEnv", {{"OLD", "o"}}}};
    auto config = MUST(provider_config_from_json(given));
    // The configuration comes only from the arguments here, so the key has to be worked out from
    // the same JSON the command receives.
    const std::string key = provider_identity_key(config);
    remember(key, {"TOKEN"});
    Answer answer = call("authenticate_provider_preview", {{"providerConfig", given},
                                                           {"methodId", "token"},
                                                           {"envVars", {{"TOKEN", "t-1"}}},
                                                           {"notesDir", "/vault"},
                                                           {"origin", "setup-auth"}});
    ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
    auto answered = nlohmann::json::parse(answer.text);
    // The new names replace the old variables instead of joining them: OLD is in neither the
    // answer nor the request.
    EXPECT_EQ(answered["authEnvNames"], (nlohmann::json{"TOKEN"}));
    EXPECT_FALSE(answered.contains("authEnv"));
    auto sent = requests(1)[0];
    EXPECT_EQ(sent["providerConfig"]["authEnv"], (nlohmann::json{{"TOKEN", "t-1"}}));
    EXPECT_EQ(sent["notesDir"], "/vault");
    EXPECT_EQ(MUST(get_provider_auth_env(key, {"TOKEN"})), (std::map<std::string, std::string>{{"TOKEN", "t-1"}}));
    EXPECT_TRUE(config_changes().empty()) << "the page saves it with the rest of its settings";

    // Signing in needs a launch spec, and a managed agent has none until it is installed, so the
    // call ends with this error instead of a request.
    Answer missing = call("authenticate_provider_preview",
                          {{"providerConfig", {{"kind", "acp"}, {"installMode", "managed"}, {"registryAgentId", "ghost"}, {"enabled", true}}},
                           {"methodId", "token"},
                           {"envVars", {{"TOKEN", "t-2"}}},
                           {"notesDir", "/vault"}});
    EXPECT_EQ(missing, testing::rejected("Managed ACP agent `ghost` is not installed yet."));
}

TEST_P(ProviderAuth, ClearAndDisconnectRemoveTheStoredValues) {
    EXPECT_EQ(call("clear_provider_auth", {{"provider", "claude"}}), testing::resolved("null"));
    EXPECT_TRUE(config_changes().empty()) << "no provider of that kind: nothing changes";

    auto api = MUST(state->copy_config()).providers[0];
    const std::string api_key = provider_identity_key(api);
    remember(api_key, {"OPENAI_API_KEY"});
    // Stored directly, because this provider cannot sign in through the app. Its name is already
    // listed in the configuration that the constructor made.
    ASSERT_OK(store_provider_auth_env(api_key, {{"OPENAI_API_KEY", "sk-1"}}));
    EXPECT_EQ(call("clear_provider_auth", {{"provider", "openai-api"}}), testing::resolved("null"));
    EXPECT_TRUE(MUST(get_provider_auth_env(api_key, {"OPENAI_API_KEY"})).empty()) << "no in-app check for clearing";
    // The list of names is unset rather than left empty.
    EXPECT_FALSE(MUST(state->copy_config()).providers[0].authEnvNames.has_value());
    EXPECT_EQ(config_changes().size(), 1u);

    const std::string key = acp_key();
    remember(key, {"A"});
    ASSERT_EQ(call("authenticate_provider", {{"provider", "acp"}, {"methodId", "token"}, {"envVars", {{"A", "x"}}}}),
              testing::resolved("null"));
    // All three waits are needed: the request must find no sidecar at all, not one that is still
    // shutting down and might take it.
    shutdown_sidecar();
    t.tasks->wait_idle();
    ASSERT_TRUE(testing::eventually([] { return !sidecar_pid().has_value(); }));
    Answer disconnected = call("disconnect_provider_auth", {{"provider", "acp"}, {"origin", "settings-auth"}});
    // The order under test is store and file first, request second. The caller gets an error, yet
    // the value and its name are already gone, so a failed request cannot leave the secret behind.
    EXPECT_EQ(disconnected.kind, Answer::Kind::Reject) << "the sidecar is gone";
    EXPECT_TRUE(MUST(get_provider_auth_env(key, {"A"})).empty()) << "removed before the request";
    EXPECT_FALSE(MUST(load_config(data / ".halvo.json")).providers[1].authEnvNames.has_value());

    MUST(spawn_sidecar(t.app));
    // Nothing is stored any more, but disconnecting again still resolves and still tells the
    // sidecar.
    ASSERT_EQ(call("disconnect_provider_auth", {{"provider", "acp"}}), testing::resolved("null"));
    // The sign-in's own request may or may not have reached the first sidecar before it was shut
    // down, so the count of requests says nothing: wait for the disconnect to be the last one.
    std::vector<nlohmann::json> seen;
    ASSERT_TRUE(testing::eventually([&] {
        // A count of 0 reads the log once without waiting; the outer loop does the repeating.
        seen = requests(0);
        return !seen.empty() && seen.back()["type"] == "auth_disconnect";
    }));
    const auto& sent = seen.back();
    EXPECT_EQ(sent["type"], "auth_disconnect");
    EXPECT_TRUE(sent["providerConfig"]["authEnv"].is_null());
}

TEST_P(ProviderAuth, StartUpMovesValuesOutOfAnOlderFile) {
    auto config = MUST(state->copy_config());
    config.providers[1].authEnv = TextMap{{"LEGACY_TOKEN", "old-value"}};
    // Written straight to disk with the value in plain text, as the next check confirms, because
    // the usual save keeps only names.
    testing::write_file(data / ".halvo.json", write_config_pretty(config));
    ASSERT_NE(saved_file().find("old-value"), std::string::npos);
    auto loaded = MUST(load_config(data / ".halvo.json"));
    ASSERT_NE(saved_file().find("old-value"), std::string::npos) << "loading alone must not drop them";
    // Puts the loaded values into the state, which is where the move takes them from.
    ASSERT_OK(state->config.replace(loaded));
    const std::string key = acp_key();
    remember(key, {"LEGACY_TOKEN"});

    // Afterwards the file holds the name, the store holds the value, and the state in memory keeps
    // the value so that the provider can still be launched.
    ASSERT_OK(move_auth_env_values_to_secret_store(*state));
    EXPECT_EQ(saved_file().find("old-value"), std::string::npos);
    EXPECT_EQ(MUST(load_config(data / ".halvo.json")).providers[1].authEnvNames, std::vector<std::string>{"LEGACY_TOKEN"});
    EXPECT_EQ(MUST(get_provider_auth_env(key, {"LEGACY_TOKEN"})),
              (std::map<std::string, std::string>{{"LEGACY_TOKEN", "old-value"}}));
    EXPECT_EQ(MUST(state->copy_config()).providers[1].authEnv, (TextMap{{"LEGACY_TOKEN", "old-value"}}));
}

TEST_P(ProviderAuth, ConcurrentChangesKeepEachOther) {
    const std::string key = acp_key();
    remember(key, {"A"});
    // Both calls change a different provider in the same configuration and file. If either wrote
    // back a copy taken before the other's change, OPENAI_API_KEY would return or A would be lost.
    std::thread other([&] { EXPECT_EQ(call("clear_provider_auth", {{"provider", "openai-api"}}), testing::resolved("null")); });
    EXPECT_EQ(call("authenticate_provider", {{"provider", "acp"}, {"methodId", "token"}, {"envVars", {{"A", "x"}}}}),
              testing::resolved("null"));
    other.join();
    // Read from disk, since the file written last has to contain both changes.
    auto saved = MUST(load_config(data / ".halvo.json"));
    EXPECT_FALSE(saved.providers[0].authEnvNames.has_value());
    EXPECT_EQ(saved.providers[1].authEnvNames, std::vector<std::string>{"A"});
}

// The name function makes the test names end in the back end, such as /Age, instead of a number.
INSTANTIATE_TEST_SUITE_P(Backends, ProviderAuth, ::testing::Values(SecretBackend::Age, SecretBackend::Keychain),
                         [](const auto& info) { return info.param == SecretBackend::Age ? "Age" : "Keychain"; });

}  // namespace
}  // namespace halvo
