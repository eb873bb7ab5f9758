// Provider launch specs from install records and stored variables, and the provider
// identity key.
#include <gtest/gtest.h>

#include "acp_installer/install_manifest.h"
#include "acp_installer/launch_spec.h"
#include "acp_test_env.h"
#include "core/sha256.h"
#include "secure_storage/age_secrets_file.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// The version and the `--acp` argument are fixed here and turn up again in the expected launch
// specs.
ManagedInstallRecord record(std::string agent_id, std::string distribution, std::string command) {
    return ManagedInstallRecord{.agentId = std::move(agent_id),
                                .name = "Agent",
                                .version = "1.2.0",
                                .distribution = std::move(distribution),
                                .command = command,
                                .args = {"--acp"},
                                .env = {},
                                .executablePath = std::nullopt,
                                .installedAt = "2026-01-01T00:00:00+00:00",
                                .validatedAt = std::nullopt};
}

// A managed provider whose own command, arguments and environment differ from those in the
// records, so a test can tell which side a value came from. agentId stays unset unless a test sets
// it.
ProviderConfig managed(std::string registry_agent_id) {
    ProviderConfig config;
    config.kind = "acp";
    config.installMode = "managed";
    config.registryAgentId = std::move(registry_agent_id);
    config.command = "/usr/bin/own";
    config.args = std::vector<std::string>{"own"};
    config.env = TextMap{{"OWN", "1"}};
    return config;
}

// Prepares a manifest with one usable binary agent, one usable npx agent and four records that
// fail for different reasons. The tests then vary the provider configuration against this fixed
// set.
class LaunchSpec : public testing::SecretsFileTest {
protected:
    LaunchSpec() {
        data = temp / "app";
        fs::create_directories(data);
        runner = temp / "bin" / "npx";
        testing::write_executable(runner, "");
        binary = temp / "agents" / "agent";
        testing::write_executable(binary, "");
        auto with_binary = record("bin-agent", "binary", binary.string());
        with_binary.executablePath = binary.string();
        with_binary.env = {{"AGENT_MODE", "acp"}};
        // The path is not created, so the record is well formed but points at nothing.
        auto gone = record("gone-binary", "binary", (temp / "deleted").string());
        gone.executablePath = (temp / "deleted").string();
        // `odd` uses the existing runner as its command, so its refusal must come from the
        // distribution name and not from a missing file.
        MUST(write_managed_installs(data, {with_binary, gone, record("npx-agent", "npx", runner.string()),
                                           record("npx-lost", "npx", (temp / "no-npx").string()),
                                           record("uvx-lost", "uvx", (temp / "no-uvx").string()),
                                           record("odd", "cargo", runner.string())}));
    }
    fs::path data, runner, binary;
};

TEST_F(LaunchSpec, ResolvesManagedAgentsFromTheirRecords) {
    ASSERT_OK_AND_ASSIGN(auto spec, build_provider_launch_spec(data, managed("bin-agent")));
    EXPECT_EQ(spec.command, binary.string());
    EXPECT_EQ(spec.args, std::vector<std::string>{"--acp"});
    // The record's environment replaces the configuration's as a whole; OWN is gone, not merged
    // in.
    EXPECT_EQ(spec.env, (TextMap{{"AGENT_MODE", "acp"}}));
    EXPECT_EQ(spec.managedVersion, "1.2.0");
    EXPECT_EQ(spec.managedDistribution, "binary");
    // The configuration had no agentId, so the registry id fills it.
    EXPECT_EQ(spec.agentId, "bin-agent");
    EXPECT_EQ(spec.terminalAuthSupported, true);

    auto with_own_id = managed("npx-agent");
    // An agentId set by the user is kept, while the registry id still selects the record.
    with_own_id.agentId = "chosen";
    ASSERT_OK_AND_ASSIGN(auto npx, build_provider_launch_spec(data, with_own_id));
    EXPECT_EQ(npx.command, runner.string());
    EXPECT_EQ(npx.env, std::nullopt) << "an empty record env drops the configuration's";
    EXPECT_EQ(npx.agentId, "chosen");
}

TEST_F(LaunchSpec, RefusesWhatCannotBeLaunched) {
    struct Case {
        const char* agent;
        std::string message;
    };
    // Each way to fail has its own message, and each names the agent. The two runner messages
    // state the missing tool, because the record itself is in order.
    const Case cases[] = {
        {"missing", "Managed ACP agent `missing` is not installed yet."},
        {"gone-binary", "Managed ACP agent `gone-binary` is installed, but its executable is missing or invalid."},
        {"npx-lost", "Node.js is required because managed ACP agent `npx-lost` launches through npx."},
        {"uvx-lost", "uv is required because managed ACP agent `uvx-lost` launches through uvx."},
        {"odd", "Managed ACP agent `odd` is not usable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        auto spec = build_provider_launch_spec(data, managed(c.agent));
        ASSERT_FALSE(spec.ok());
        EXPECT_EQ(spec.error().to_string(), c.message);
    }
    auto no_id = managed("x");
    no_id.registryAgentId.reset();
    // The same broken file serves two checks: a missing registry id is reported before the
    // manifest is read, while a configuration with an id gets as far as the parse error.
    testing::write_file(managed_installs_path(data), "not json");  // never read for this one
    EXPECT_EQ(build_provider_launch_spec(data, no_id).error().to_string(),
              "Managed ACP provider is missing its registry agent ID.");
    EXPECT_EQ(build_provider_launch_spec(data, managed("bin-agent")).error().to_string(),
              "parsing managed ACP installs at " + managed_installs_path(data).string());
    // An absent manifest is no error; it reads as having no records, so the answer changes from a
    // parse failure to an agent that is not installed.
    fs::remove(managed_installs_path(data));
    EXPECT_EQ(build_provider_launch_spec(data, managed("bin-agent")).error().to_string(),
              "Managed ACP agent `bin-agent` is not installed yet.");
}

TEST_F(LaunchSpec, OtherConfigurationsKeepTheirOwnSettings) {
    auto manual = managed("bin-agent");
    manual.installMode = "Managed";  // not exactly "managed"
    ASSERT_OK_AND_ASSIGN(auto spec, build_provider_launch_spec(data, manual));
    // A usable record for `bin-agent` exists, yet the configuration's own command wins, because
    // the install mode is compared exactly.
    EXPECT_EQ(spec.command, "/usr/bin/own");
    EXPECT_EQ(spec.args, std::vector<std::string>{"own"});
    // This flag is set for manual acp providers too, so it does not depend on a record.
    EXPECT_EQ(spec.terminalAuthSupported, true);

    ProviderConfig api;
    api.kind = "openai-api";
    api.model = "m";
    ASSERT_OK_AND_ASSIGN(auto same, build_provider_launch_spec(data, api));
    // A provider of another kind comes back unchanged, without the flag or any other field filled
    // in.
    EXPECT_EQ(same, api);
}

TEST_F(LaunchSpec, StoredVariablesAreFoundUnderTheKeyOfTheConfigurationAsSaved) {
    auto config = managed("bin-agent");  // agentId and managedDistribution absent, as the pages save it
    config.authEnvNames = std::vector<std::string>{"AGENT_TOKEN"};
    // This value is the fallback and differs from the stored one, so the result shows its source.
    config.authEnv = TextMap{{"AGENT_TOKEN", "from-config"}};
    ASSERT_OK_AND_ASSIGN(auto before, build_provider_launch_spec(data, config));
    EXPECT_EQ(before.authEnv, config.authEnv) << "nothing stored: the configuration's own values stay";

    // The key is taken from the configuration before resolution. Resolving fills agentId and
    // managedDistribution, which belong to the identity text, so a key taken from the finished
    // spec would not match the one the value was saved under.
    ASSERT_OK(update_age_secrets({{provider_auth_key(provider_identity_key(config), "AGENT_TOKEN"), "stored"}}));
    ASSERT_OK_AND_ASSIGN(auto after, build_provider_launch_spec(data, config));
    EXPECT_EQ(after.authEnv, (TextMap{{"AGENT_TOKEN", "stored"}}));
    EXPECT_EQ(after.agentId, "bin-agent") << "filled in by the record after the key was taken";

    // Secrets that cannot be decrypted fail the whole build; the configuration's value is not used
    // quietly in their place.
    env.set("HALVO_SECRETS_PASSPHRASE", "wrong");
    auto failed = build_provider_launch_spec(data, config);
    ASSERT_FALSE(failed.ok());
    // The error is passed on as it was, with no further context wrapped around it.
    EXPECT_EQ(failed.error().chain().size(), 1u);
}

TEST_F(LaunchSpec, FindTakesTheFirstProviderOfTheKind) {
    ProviderConfig api;
    api.kind = "openai-api";
    auto first = managed("bin-agent");
    auto second = managed("npx-agent");
    // The first element has another kind and must be skipped; of the two acp entries, the earlier
    // one decides.
    const std::vector<ProviderConfig> providers{api, first, second};
    ASSERT_OK_AND_ASSIGN(auto found, find_provider_launch_spec(providers, data, "acp"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->command, binary.string());
    // Finding no provider of the kind is a success with an empty value, which callers can tell
    // apart from a provider that failed to resolve.
    ASSERT_OK_AND_ASSIGN(auto none, find_provider_launch_spec(providers, data, "ACP"));
    EXPECT_FALSE(none.has_value()) << "kinds match byte for byte";

    auto broken = managed("missing");
    auto failed = find_provider_launch_spec({broken, first}, data, "acp");
    ASSERT_FALSE(failed.ok()) << "the first of the kind decides, even when a later one would resolve";
    EXPECT_EQ(failed.error().to_string(), "Managed ACP agent `missing` is not installed yet.");
}

TEST(ProviderIdentityKey, NamesTheIdentityFieldsOnly) {
    ProviderConfig claude;
    claude.kind = "claude";
    // The text is compact JSON with its keys in alphabetical order and null for unset fields.
    // Stored secrets are looked up by its hash, so a changed byte here would make them impossible
    // to find.
    const std::string text = provider_identity_text(claude);
    EXPECT_EQ(text,
              R"({"agentId":null,"args":null,"baseUrl":null,"command":null,"installMode":null,"kind":"claude","managedDistribution":null,"registryAgentId":null})");
    EXPECT_EQ(text.size(), 143u);
    // The kind stays readable in front of the hash: `claude-` and 64 hex digits make 71
    // characters.
    EXPECT_EQ(provider_identity_key(claude), "claude-" + sha256_hex(text));

    // Settings outside the identity may change without losing the stored variables: model, API
    // key, environment and the enabled flag.
    ProviderConfig other = claude;
    other.model = "m";
    other.apiKey = "k";
    other.env = TextMap{{"A", "1"}};
    other.enabled = false;
    EXPECT_EQ(provider_identity_key(other), provider_identity_key(claude));

    auto managed_agent = managed("a");
    // For a managed install the command and arguments come from the record, so differences in the
    // configuration's copies must not alter the key.
    auto moved = managed_agent;
    moved.command = "/elsewhere";
    moved.args = std::vector<std::string>{"x"};
    EXPECT_EQ(provider_identity_key(moved), provider_identity_key(managed_agent));
    auto manual = managed_agent;
    // With a manual install the command is part of what identifies the provider, so moving it
    // gives another key.
    manual.installMode = "manual";
    auto manual_moved = manual;
    manual_moved.command = "/elsewhere";
    EXPECT_NE(provider_identity_key(manual_moved), provider_identity_key(manual));

    ProviderConfig escaped;
    escaped.kind = "acp";
    escaped.command = "a\"b\\c/d\n\x01\u00e9";
    EXPECT_EQ(provider_identity_text(escaped),
              "{\"agentId\":null,\"args\":null,\"baseUrl\":null,\"command\":\"a\\\"b\\\\c/d\\n\\u0001\u00e9\","
              "\"installMode\":null,\"kind\":\"acp\",\"managedDistribution\":null,\"registryAgentId\":null}");
}

}  // namespace
}  // namespace halvo
