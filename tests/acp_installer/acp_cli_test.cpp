// The built halvo-cli listing, installing and uninstalling agents of a local HTTPS registry; the
// installed test agent then passes the launch check and answers an ACP initialize.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp_installer/cli_tools.h"
#include "acp_installer/launch_spec.h"
#include "acp_service.h"
#include "archive_fixtures.h"
#include "core/process.h"
#include "support/cli_runner.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::run_halvo_cli;
using Kind = ArchiveEntry::Kind;

// The first line the agent writes after an initialize request, or "" after 30 s.
std::string initialize_answer(const ProviderConfig& spec) {
    // The spec must carry a command, as it is dereferenced unchecked; args and env may be absent
    // and then count as empty.
    ProcessSpec process;
    process.program = *spec.command;
    process.args = spec.args.value_or(std::vector<std::string>{});
    for (const auto& [name, value] : spec.env.value_or(TextMap{})) process.env_overrides[name] = value;
    process.stdin_mode = Stdio::Pipe;
    process.stdout_mode = Stdio::Pipe;
    process.stderr_mode = Stdio::Null;
    // The child leads a process group of its own, so the kill_group below ends the agent together
    // with whatever it started there and leaves the test process alone.
    process.new_process_group = true;
    auto child = Process::spawn(process);
    // A failed start is returned as text in place of an answer: the caller finds no protocol
    // version in it and prints it as the reason.
    if (!child.ok()) return child.error().to_string();
    (void)child->write_stdin(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})"
        "\n");
    std::string answer;
    auto event = child->next_event(std::chrono::seconds(30));
    // Just one event is looked at. An error, no event in time, or an event that is not a stdout
    // line leaves the answer empty.
    if (event.ok() && *event && (*event)->kind == ProcessEvent::Kind::StdoutLine) answer = (*event)->line;
    (void)child->kill_group(SIGKILL);
    (void)child->wait();
    return answer;
}

// The steps share one data folder, so their order matters: the first listing needs it empty, the
// second listing and the launch need the install, and the uninstall comes last.
TEST(AcpThroughHalvoCli, ListInstallLaunchAndUninstall) {
    testing::TempDir temp;
    // Must exist before the first CLI run, as its constructor sets the registry URL and the CA
    // file in the environment.
    testing::AcpService service;
    const fs::path data = temp / "data";
    const std::string agent_script = (testing::source_dir() / "tests" / "support" / "acp_test_agent.mjs").string();
    // The wrapper is packed with mode 0644, so the launch further down works only if the install
    // makes the command executable. Its exec lets node take the place of the shell and passes the
    // arguments on; node has to be on PATH.
    testing::write_tar(temp / "agent.tar.gz",
                       {{Kind::Folder, "acp-test-agent/", "", 0755},
                        {Kind::File, "acp-test-agent/bin/acp-test-agent",
                         "#!/bin/sh\nexec node '" + agent_script + "' \"$@\"\n", 0644}});
    service.set_file("acp-test-agent.tar.gz", testing::read_file(temp / "agent.tar.gz"));
    // The binary is filed under this machine's platform key, else the agent could not be installed
    // here. In these nlohmann lists a list of pairs that start with a string becomes an object, so
    // the extra braces after "agents" make an array of one.
    const nlohmann::json registry = {
        {"version", "local-1"},
        {"agents",
         {{{"id", "acp-test-agent"},
           {"name", "ACP test agent"},
           {"version", "0.1.0"},
           {"description", "speaks ACP for the tests"},
           {"distribution",
            {{"binary",
              {{std::string(k_platform_key),
                {{"archive", service.file_url("acp-test-agent.tar.gz")},
                 {"cmd", "./acp-test-agent/bin/acp-test-agent"},
                 {"env", {{"ACP_TEST_LOG", (temp / "agent.log").string()}}}}}}}}}}}}};
    service.set_registry(registry.dump());

    auto listed = run_halvo_cli(temp.path(), data, "list_acp_registry_agents", "{}");
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto list = nlohmann::json::parse(listed.out);
    EXPECT_EQ(list["version"], "local-1");
    EXPECT_EQ(list["agents"][0]["installState"], "not-installed");
    EXPECT_EQ(list["agents"][0]["distribution"], "binary");
    EXPECT_TRUE(list["agents"][0]["installedVersion"].is_null());

    auto installed = run_halvo_cli(temp.path(), data, "install_managed_acp_agent", R"({"agentId":"acp-test-agent"})");
    ASSERT_EQ(installed.status, 0) << installed.err;
    auto record = nlohmann::json::parse(installed.out);
    // The path is the agent id, the version, then "cmd" without its "./". The second
    // "acp-test-agent" is the archive's own top folder, which unpacking keeps.
    const fs::path command = data / "acp" / "agents" / "acp-test-agent" / "0.1.0" / "acp-test-agent" / "bin" / "acp-test-agent";
    EXPECT_EQ(record["command"], command.string());
    EXPECT_EQ(record["distribution"], "binary");
    // Progress goes to stderr as event lines, while stdout holds just the JSON result. The first
    // event and the last two are pinned; what comes between them is left open.
    const std::string head = "event acp_install_progress {\"agentId\":\"acp-test-agent\",\"phase\":";
    EXPECT_TRUE(installed.err.starts_with(head + "\"download\",\"message\":\"Starting ACP agent download\u2026\",\"percent\":0}\n"))
        << installed.err;
    EXPECT_TRUE(installed.err.ends_with(head + "\"extract\",\"message\":\"Extracting ACP agent\u2026\",\"percent\":100}\n" + head +
                                        "\"complete\",\"message\":\"ACP agent is ready to use.\",\"percent\":100}\n"))
        << installed.err;

    listed = run_halvo_cli(temp.path(), data, "list_acp_registry_agents", R"({"refresh":true})");
    ASSERT_EQ(listed.status, 0) << listed.err;
    list = nlohmann::json::parse(listed.out);
    EXPECT_EQ(list["agents"][0]["installState"], "installed");
    EXPECT_EQ(list["agents"][0]["installCopy"], "Installed 0.1.0 via binary.");
    // Three commands have run, which fits one fetch each: the listing with nothing cached, the
    // install, and the listing that asks for a refresh.
    EXPECT_EQ(service.registry_requests.load(), 3);

    // The config names no command, so the launch spec has to find it in what the separate CLI
    // process left in the data folder.
    ProviderConfig config;
    config.kind = "acp";
    config.installMode = "managed";
    config.registryAgentId = "acp-test-agent";
    ASSERT_OK_AND_ASSIGN(auto spec, build_provider_launch_spec(data, config));
    EXPECT_EQ(spec.command, command.string());
    EXPECT_EQ(spec.managedVersion, "0.1.0");
    EXPECT_EQ(spec.terminalAuthSupported, true);
    const std::string answer = initialize_answer(spec);
    EXPECT_NE(answer.find("\"protocolVersion\":1"), std::string::npos) << answer;
    // The log path is given only in the registry entry's env, so this line shows that the env got
    // through install, launch spec and spawn to the agent.
    EXPECT_NE(testing::read_file(temp / "agent.log").find("initialize 1"), std::string::npos);

    // The id becomes a folder name, so one holding a path is refused. This is tried while the
    // agent is installed, and the proper uninstall after it must still succeed.
    auto refused = run_halvo_cli(temp.path(), data, "uninstall_managed_acp_agent", R"({"agentId":"../data"})");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ACP agent id `../data` cannot be used as a folder name\n");
    auto removed = run_halvo_cli(temp.path(), data, "uninstall_managed_acp_agent", R"({"agentId":"acp-test-agent"})");
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "null\n");
    // The agent's whole folder goes, not just that of version 0.1.0, and the launch spec below
    // then reports the agent as not installed.
    EXPECT_FALSE(fs::exists(data / "acp" / "agents" / "acp-test-agent"));
    auto gone = build_provider_launch_spec(data, config);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "Managed ACP agent `acp-test-agent` is not installed yet.");

    // A string where a boolean belongs is an error naming the argument and the command; it is not
    // converted.
    auto bad_argument = run_halvo_cli(temp.path(), data, "list_acp_registry_agents", R"({"refresh":"yes"})");
    EXPECT_EQ(bad_argument.status, 1);
    EXPECT_NE(bad_argument.err.find("invalid args `refresh` for command `list_acp_registry_agents`"), std::string::npos);
}

}  // namespace
}  // namespace halvo
