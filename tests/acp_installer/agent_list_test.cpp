// The agent list: the six install states against a local registry, with fake npx and uvx on
// PATH, a fake login shell and a HOME of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp_installer/agent_list.h"
#include "acp_installer/install_manifest.h"
#include "acp_service.h"
#include "acp_test_env.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// A registry entry in which only id, version and distribution vary; the name repeats the id and
// the description is filler.
nlohmann::json agent(const std::string& id, const std::string& version, nlohmann::json distribution) {
    return {{"id", id}, {"name", id}, {"version", version}, {"description", "d"}, {"distribution", std::move(distribution)}};
}

// Everything the list looks up outside the data folder is replaced per test: the registry through
// `service`, and the shell, home folder and PATH through m_env.
class AgentList : public ::testing::Test {
protected:
    AgentList() {
        data = m_temp / "data";
        m_shell_dir = m_temp / "shell";
        m_env.set("SHELL", testing::write_fake_shell(m_shell_dir).string());
        m_env.set("HOME", (m_temp / "home").string());
        // PATH is the test's own bin folder and nothing else, so npx is found and uvx is not,
        // whatever the machine has installed. The fake shell calls its tools by absolute path and
        // so still works.
        m_env.set("PATH", (m_temp / "bin").string());
        testing::write_executable(m_temp / "bin" / "npx", "");
        testing::write_executable(m_temp / "agent-bin", "");
    }
    // An install record whose command exists on disk. A "binary" one also names that file as
    // executablePath; any other distribution gets the fake npx as its command and no
    // executablePath, even "uvx".
    ManagedInstallRecord record(std::string id, std::string version, std::string distribution) {
        const bool binary = distribution == "binary";
        const std::string command = binary ? (m_temp / "agent-bin").string() : (m_temp / "bin" / "npx").string();
        return ManagedInstallRecord{.agentId = std::move(id),
                                    .name = "n",
                                    .version = std::move(version),
                                    .distribution = std::move(distribution),
                                    .command = command,
                                    .args = {},
                                    .env = {},
                                    .executablePath = binary ? std::optional<std::string>(command) : std::nullopt,
                                    .installedAt = "2026-01-01T00:00:00+00:00",
                                    .validatedAt = std::nullopt};
    }
    std::string shell_calls() const {
        // The file appears with the first shell call, so a missing one means that no shell was
        // asked.
        return fs::exists(m_shell_dir / "calls") ? testing::read_file(m_shell_dir / "calls") : std::string();
    }

    testing::ScopedEnv m_env;
    testing::TempDir m_temp;
    testing::AcpService service;
    fs::path data;
    fs::path m_shell_dir;
};

TEST_F(AgentList, DecidesEachAgentsInstallState) {
    const nlohmann::json binary_here = {{"binary", {{std::string(k_platform_key), {{"archive", "https://h/a.tgz"}, {"cmd", "a"}}}}}};
    // "elsewhere" comes out as unsupported only where the platform key is not darwin-aarch64.
    const nlohmann::json binary_elsewhere = {{"binary", {{"darwin-aarch64", {{"archive", "https://h/a.tgz"}, {"cmd", "a"}}}}}};
    const nlohmann::json npx = {{"npx", {{"package", "p"}}}};
    const nlohmann::json uvx = {{"uvx", {{"package", "p"}}}};
    service.set_registry(nlohmann::json{{"version", "r7"},
                                        {"agents",
                                         {agent("elsewhere", "1.0.0", binary_elsewhere), agent("uv-one", "1.0.0", uvx),
                                          agent("uv-two", "1.0.0", uvx), agent("fresh", "1.0.0", npx),
                                          agent("broken", "1.0.0", binary_here), agent("newer", "1.10.0", binary_here),
                                          agent("older", "1.1.0", binary_here), agent("via-npx", "2.0.0", npx),
                                          agent("via-bin", "1.0.0", binary_here)}}}
                             .dump());
    // The command of this record still exists; the missing executablePath alone makes the install
    // count as broken.
    auto broken = record("broken", "1.0.0", "binary");
    broken.executablePath = (m_temp / "deleted").string();
    // "uv-two" and "fresh" get no record, so they show the states without an install.
    // "not-in-registry" has a record but no registry entry and must not appear in the list.
    ASSERT_OK(write_managed_installs(data, {record("elsewhere", "0.9.0", "binary"), record("uv-one", "1.0.0", "uvx"), broken,
                                            record("newer", "1.2.0", "binary"), record("older", "1.2.0", "binary"),
                                            record("via-npx", "2.0.0", "npx"), record("via-bin", "1.0.0", "binary"),
                                            record("not-in-registry", "1.0.0", "binary")}));
    // No refresh is asked for, but nothing is cached yet, so this call fetches the registry once.
    ASSERT_OK_AND_ASSIGN(auto list, load_acp_agent_list(data, false));
    EXPECT_EQ(list.version, "r7");
    EXPECT_TRUE(list.fetchedAt.ends_with("+00:00"));
    struct Want {
        const char* id;
        std::optional<std::string> distribution;
        const char* state;
        const char* copy;
        bool installed;
        std::optional<std::string> installed_version;
    };
    // In the registry's order, since the loop below pairs entries by index. Any difference in
    // version is an update, not just a higher one: 1.2.0 is installed both where the registry has
    // 1.10.0 and where it has 1.1.0. `installed` is true for the state "installed" alone, while
    // the installed version is given wherever a record exists, even for an unsupported platform.
    const Want wants[] = {
        {"elsewhere", std::nullopt, "unsupported-platform", "Not available for this platform.", false, "0.9.0"},
        {"uv-one", "uvx", "missing-prerequisite", "uv is required because this ACP agent is distributed through uvx.", false, "1.0.0"},
        {"uv-two", "uvx", "missing-prerequisite", "uv is required because this ACP agent is distributed through uvx.", false,
         std::nullopt},
        {"fresh", "npx", "not-installed", "Not installed.", false, std::nullopt},
        {"broken", "binary", "broken", "Install exists but launch validation failed.", false, "1.0.0"},
        {"newer", "binary", "update-available", "Installed 1.2.0 via binary; registry has 1.10.0.", false, "1.2.0"},
        {"older", "binary", "update-available", "Installed 1.2.0 via binary; registry has 1.1.0.", false, "1.2.0"},
        {"via-npx", "npx", "installed", "Launch ready for 2.0.0 via npx.", true, "2.0.0"},
        {"via-bin", "binary", "installed", "Installed 1.0.0 via binary.", true, "1.0.0"},
    };
    // Has to stop the test on a mismatch, as the loop indexes `wants` by the position in the list.
    // Nine entries also show that the record without a registry entry was left out.
    ASSERT_EQ(list.agents.size(), std::size(wants));
    for (size_t i = 0; i < list.agents.size(); ++i) {
        const auto& got = list.agents[i];
        const auto& want = wants[i];
        SCOPED_TRACE(want.id);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.distribution, want.distribution);
        EXPECT_EQ(got.installState, want.state);
        EXPECT_EQ(got.installCopy, want.copy);
        EXPECT_EQ(got.installed, want.installed);
        EXPECT_EQ(got.installedVersion, want.installed_version);
    }
    // npx is on PATH, so no shell is asked for it. uvx is not, so the shell is tried with -lc and
    // then with -ic, and both fail for lack of an answer file. Two agents need uvx, yet there are
    // two lines and not four: the result is kept for the rest of the call. The check comes before
    // the second listing, which may add calls.
    EXPECT_EQ(shell_calls(), "-lc uvx\n-ic uvx\n") << "each runner is searched once per call";

    // Taking the runner away after the install: the agent at index 7, "via-npx", falls back to a
    // missing prerequisite although its record is still there, and its installed version is still
    // reported.
    fs::remove(m_temp / "bin" / "npx");
    ASSERT_OK_AND_ASSIGN(auto without_node, load_acp_agent_list(data, false));
    EXPECT_EQ(without_node.agents[7].installState, "missing-prerequisite");
    EXPECT_EQ(without_node.agents[7].installCopy, "Node.js is required because this ACP agent is distributed through npx.");
    EXPECT_EQ(without_node.agents[7].installedVersion, "2.0.0");
    EXPECT_EQ(service.registry_requests.load(), 1) << "the second list used the fresh cache";
}

TEST_F(AgentList, FailsOnlyWhenTheRegistryOrTheManifestCannotBeRead) {
    // A registry without an "agents" key reads as one with no agents, not as an error.
    service.set_registry(R"({"version":"empty"})");
    ASSERT_OK_AND_ASSIGN(auto empty, load_acp_agent_list(data, false));
    EXPECT_EQ(empty.version, "empty");
    EXPECT_TRUE(empty.agents.empty());

    // The registry was read without trouble just above, so the damaged manifest is what fails
    // here. The error names the manifest's path.
    testing::write_file(managed_installs_path(data), "{oops");
    auto broken = load_acp_agent_list(data, false);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), "parsing managed ACP installs at " + managed_installs_path(data).string());

    // A second data folder, holding neither the registry cached above nor the damaged manifest, so
    // that the failed fetch is the error reported. The refresh flag asks for a fetch in any case.
    testing::TempDir other;
    m_env.set("HALVO_ACP_REGISTRY_URL", "https://127.0.0.1:1/registry.json");
    auto unreachable = load_acp_agent_list(other.path(), true);
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().message(), "fetching ACP registry");
}

}  // namespace
}  // namespace halvo
