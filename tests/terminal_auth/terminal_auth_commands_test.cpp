// The terminal login commands through the dispatcher: their messages, how a provider's launch is
// built (arguments, environment, label, folder) and the session's life as the page drives it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "commands/terminal_auth_commands.h"
#include "config/config_file.h"
#include "state/app_state.h"
#include "support/test_support.h"
#include "terminal_auth/terminal_auth_fixture.h"

namespace halvo {
namespace {

using testing::TerminalAuthApp;

// A login that shows what it was started with, then exits 0.
constexpr const char* k_show_launch =
    "#!/bin/sh\n"
    "echo \"args:$*\"\n"
    "echo \"env:$A|$B|$C|${HALVO_SECRETS_PASSPHRASE-unset}\"\n"
    "echo \"cwd:$(pwd)\"\n";
// A login that waits for a line.
constexpr const char* k_read_code = "#!/bin/sh\nread code\necho \"code:$code\"\n";

// Each test gets its own folder, two executable login scripts and a command table, and sends JSON
// arguments through the dispatcher as the page does. The logins are real child processes; what
// they print comes back through the session's output events, which `t` waits on.
class TerminalAuthCommands : public ::testing::Test {
protected:
    // `use_providers` comes last because it reads `vault`. The folder `relative-vault` sits under
    // `data`, the folder given to AppState, so that a preview can name it by a relative path.
    TerminalAuthCommands() {
        vault = temp / "vault";
        std::filesystem::create_directories(vault);
        std::filesystem::create_directories(temp / "data" / "relative-vault");
        show_launch = (temp / "show-launch").string();
        testing::write_file(show_launch, k_show_launch);
        std::filesystem::permissions(show_launch, std::filesystem::perms::owner_all);
        read_code = (temp / "read-code").string();
        testing::write_file(read_code, k_read_code);
        std::filesystem::permissions(read_code, std::filesystem::perms::owner_all);
        register_terminal_auth_commands(table);
        use_providers({});
    }

    // Starts from the default configuration on each call, so providers of an earlier call do not
    // linger.
    void use_providers(std::vector<ProviderConfig> providers) {
        HalvoConfig config = default_config();
        config.notesDir = vault.string();
        config.providers = std::move(providers);
        if (auto state = t.app->states().get<AppState>()) {
            ASSERT_OK(state->config.replace(config));
            return;
        }
        t.app->states().manage(std::make_shared<AppState>(temp / "data" / ".halvo.json", temp / "data", DbConnection{}, config));
    }

    ProviderConfig acp(const std::string& command) {
        ProviderConfig config;
        config.kind = "acp";
        config.command = command;
        return config;
    }

    // When no answer arrives, this hands back a Reject saying `no answer` instead of calling
    // front() on an empty list, so the test fails with a readable message.
    Answer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        testing::AnswerBox box;
        invoke_command(table, Invocation{command, Payload::json(args.dump()), box.reply(), t.app});
        auto answers = box.wait_for(1);
        return answers.empty() ? Answer{Answer::Kind::Reject, "no answer"} : answers.front();
    }
    // Gives null when the command was refused. Null is also a valid result, for example of
    // `terminal_auth_input`, so the recorded failure, not the value, tells the two apart.
    nlohmann::json resolved(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        Answer answer = call(command, args);
        EXPECT_EQ(answer.kind, Answer::Kind::Resolve) << command << ": " << answer.text;
        return answer.kind == Answer::Kind::Resolve ? nlohmann::json::parse(answer.text) : nlohmann::json();
    }
    std::string rejected(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        Answer answer = call(command, args);
        EXPECT_EQ(answer.kind, Answer::Kind::Reject) << command << " answered " << answer.text;
        return answer.text;
    }

    // Members are destroyed in reverse order: `t` goes before `temp`, and its destructor ends a
    // login still running before the folder object holding its scripts is destroyed.
    testing::TempDir temp;
    std::filesystem::path vault;
    std::string show_launch, read_code;
    TerminalAuthApp t;
    CommandTable table;
};

// The cases share one fixture and run in a row, so a refusal must also leave no session or window
// behind for the next one.
TEST_F(TerminalAuthCommands, RefusesWhatItCannotStartOrReach) {
    ProviderConfig api;
    api.kind = "openai-api";
    // The command made of spaces counts as missing. No provider named `claude` is listed, which
    // gives the first case its message.
    use_providers({api, acp("   ")});
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string message;
    };
    const nlohmann::json start = {{"provider", "acp"}, {"methodId", "login"}};
    auto with = [](nlohmann::json args, const char* key, nlohmann::json value) {
        args[key] = std::move(value);
        return args;
    };
    // The expected messages also fix the order of the checks. The `acp` provider has no usable
    // command, yet the `launchEnv` cases expect the environment message, so names are checked
    // before the command. With no session, input, resize and complete answer `still preparing`,
    // while cancel and verify say none is active. The 70000 columns exceed 65535, the largest
    // 16-bit value, and are refused before the session is looked up.
    const Case cases[] = {
        {"start_terminal_auth", with(start, "provider", "claude"), "Selected provider \"claude\" is not configured."},
        {"start_terminal_auth", with(start, "provider", "openai-api"), "Terminal auth is only supported for ACP providers."},
        {"start_terminal_auth", start, "ACP provider is missing a command path."},
        {"start_terminal_auth", {{"provider", "acp"}},
         "invalid args `methodId` for command `start_terminal_auth`: command start_terminal_auth missing required key methodId"},
        {"start_terminal_auth", with(start, "launchEnv", {{"LD_PRELOAD", "/tmp/x.so"}}),
         "Terminal auth cannot set LD_PRELOAD in the login's environment."},
        {"start_terminal_auth", with(start, "launchEnv", {{"BASH_ENV", "/tmp/x"}}),
         "Terminal auth cannot set BASH_ENV in the login's environment."},
        {"start_terminal_auth", with(start, "launchEnv", {{"ENV", "/tmp/x"}}),
         "Terminal auth cannot set ENV in the login's environment."},
        {"start_terminal_auth", with(start, "launchEnv", {{"HALVO_SECRETS_PASSPHRASE", "x"}}),
         "Terminal auth cannot set HALVO_SECRETS_PASSPHRASE in the login's environment."},
        {"start_terminal_auth_preview",
         {{"providerConfig", {{"kind", "openai-api"}, {"enabled", true}}}, {"notesDir", "/"}, {"methodId", "m"}},
         "Terminal auth is only supported for ACP providers."},
        {"start_terminal_auth_preview",
         {{"providerConfig", {{"kind", "acp"}, {"command", "/bin/sh -c 'touch /tmp/x'"}, {"enabled", true}}},
          {"notesDir", vault.string()},
          {"methodId", "m"}},
         "Terminal auth command `/bin/sh -c 'touch /tmp/x'` is not an executable file."},
        {"start_terminal_auth_preview",
         {{"providerConfig", {{"kind", "acp"}, {"command", show_launch}, {"enabled", true}}},
          {"notesDir", "no-such-folder"},
          {"methodId", "m"}},
         "Notes folder `no-such-folder` does not exist."},
        {"terminal_auth_input", {{"sessionId", "s"}, {"input", "x"}}, "Terminal auth is still preparing."},
        {"terminal_auth_resize", {{"sessionId", "s"}, {"cols", 80}, {"rows", 24}}, "Terminal auth is still preparing."},
        {"terminal_auth_resize", {{"sessionId", "s"}, {"cols", 70000}, {"rows", 24}},
         "invalid args `cols` for command `terminal_auth_resize`: invalid value: integer `70000`, expected u16"},
        {"complete_terminal_auth", {{"sessionId", "s"}}, "Terminal auth is still preparing."},
        {"cancel_terminal_auth", {{"sessionId", "s"}}, "No terminal auth session is active."},
        {"verify_terminal_auth_session", {{"sessionId", "s"}}, "No terminal auth session is active."},
        {"retry_terminal_auth", {}, "No terminal auth session is available to retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(rejected(c.command, c.args), c.message);
    }
    EXPECT_TRUE(resolved("get_active_terminal_auth_session").is_null());
    EXPECT_EQ(t.window->opened, 0) << "no refused start opens the window";
}

// Reads the result from the login's own output. The passphrase is put into the test's environment
// first, so the script can print `unset` for it only if the launch kept it out of the child's
// environment.
TEST_F(TerminalAuthCommands, BuildsTheLaunchFromTheProviderAndTheMethod) {
    ::setenv("HALVO_SECRETS_PASSPHRASE", "never-for-children", 1);
    struct Case {
        const char* name;
        nlohmann::json method;  // added to the start's arguments
        // The label is the agent id if set, else the registry id, else the provider's kind:
        // `agent-x` wins over `reg-y` in the first case, and with neither the label is `acp`.
        std::optional<std::string> agent_id, registry_agent_id;
        std::string label, args;
    };
    const Case cases[] = {
        {"appended", {{"launchArgs", {"login"}}, {"replaceLaunchArgs", false}}, "agent-x", "reg-y", "agent-x", "--acp login"},
        {"appended by default", {{"launchArgs", {"login"}}}, std::nullopt, "reg-y", "reg-y", "--acp login"},
        {"replaced", {{"launchArgs", {"login"}}, {"replaceLaunchArgs", true}}, std::nullopt, std::nullopt, "acp", "login"},
        {"configured only", nlohmann::json::object(), std::nullopt, std::nullopt, "acp", "--acp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = acp(show_launch);
        config.args = std::vector<std::string>{"--acp"};
        // Each name is set in one layer more than the last: A in `env`, B also in `authEnv`, C
        // also in the start's `launchEnv`. The highest layer wins, so the script prints
        // `env|auth|launch`.
        config.env = TextMap{{"A", "env"}, {"B", "env"}, {"C", "env"}};
        config.authEnv = TextMap{{"B", "auth"}, {"C", "auth"}};
        config.agentId = c.agent_id;
        config.registryAgentId = c.registry_agent_id;
        use_providers({config});
        nlohmann::json args = {{"provider", "acp"}, {"methodId", "login"}, {"origin", "main-chat"},
                               {"launchEnv", {{"C", "launch"}}}};
        // Merges the case's keys into the request. An empty object adds nothing, which leaves the
        // configured `--acp` alone, and a missing `replaceLaunchArgs` acts like false, giving
        // `--acp login`.
        args.update(c.method);
        // From the second round on, the previous session has finished but still counts as the
        // active one; a start must be accepted over it.
        auto started = resolved("start_terminal_auth", args);
        ASSERT_TRUE(started.is_object());
        EXPECT_EQ(started["provider"], c.label);
        EXPECT_EQ(started["commandLabel"], show_launch + " " + c.args);
        EXPECT_EQ(started["pending"], true);
        EXPECT_EQ(started["origin"], "main-chat");
        std::string id = started["sessionId"];
        EXPECT_EQ(t.finished(id)["status"], "complete");
        // The script ends its lines with LF; the terminal turns that into CR LF, hence the `\r\n`
        // in the expected text.
        EXPECT_TRUE(t.output_contains(id, "args:" + c.args + "\r\n"));
        EXPECT_TRUE(t.output_contains(id, "env:env|auth|launch|unset\r\n"))
            << "launch env over authEnv over env; the application's secrets never reach the login";
        EXPECT_TRUE(t.output_contains(id, "cwd:" + vault.string() + "\r\n"));
    }
    ::unsetenv("HALVO_SECRETS_PASSPHRASE");
}

TEST_F(TerminalAuthCommands, APreviewRunsInItsOwnFolder) {
    nlohmann::json args = {{"providerConfig", {{"kind", "acp"}, {"command", show_launch}, {"enabled", true}}},
                           {"notesDir", "relative-vault"},
                           {"methodId", "login"},
                           {"launchArgs", {"login"}},
                           {"replaceLaunchArgs", true}};
    auto started = resolved("start_terminal_auth_preview", args);
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["provider"], "acp");
    std::string id = started["sessionId"];
    EXPECT_EQ(t.finished(id)["status"], "complete");
    EXPECT_TRUE(t.output_contains(id, "cwd:" + (temp / "data" / "relative-vault").string() + "\r\n"))
        << "a relative folder is the application data folder's";
}

// The steps build on each other: the refused calls need a running process, and the retry needs a
// finished session and a closed window.
TEST_F(TerminalAuthCommands, APageDrivesASessionToItsEnd) {
    use_providers({acp(read_code)});
    const nlohmann::json start = {{"provider", "acp"}, {"methodId", "login"}, {"origin", "settings-auth"}};
    auto started = resolved("start_terminal_auth", start);
    std::string id = started["sessionId"];
    ASSERT_TRUE(t.running(id));
    const nlohmann::json other = {{"sessionId", "another"}};
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string message;
    };
    // The first five name a session that is not the running one; the last two would need the place
    // it holds. None of them may disturb it, which the resize and input below confirm.
    const Case running_cases[] = {
        {"terminal_auth_input", {{"sessionId", "another"}, {"input", "x"}}, "The terminal auth session is no longer active."},
        {"terminal_auth_resize", {{"sessionId", "another"}, {"cols", 90}, {"rows", 30}},
         "The terminal auth session is no longer active."},
        {"cancel_terminal_auth", other, "The terminal auth session is no longer active."},
        {"complete_terminal_auth", other, "The terminal auth session is no longer active."},
        {"verify_terminal_auth_session", other, "The terminal auth session is no longer active."},
        {"retry_terminal_auth", {}, "Terminal auth is already running."},
        {"start_terminal_auth", start, "A terminal auth session is already running."},
    };
    for (const auto& c : running_cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(rejected(c.command, c.args), c.message);
    }
    EXPECT_TRUE(resolved("terminal_auth_resize", {{"sessionId", id}, {"cols", 120}, {"rows", 40}}).is_null());
    // The newline ends the script's `read`; it then prints the code and exits 0, which makes the
    // session complete.
    EXPECT_TRUE(resolved("terminal_auth_input", {{"sessionId", id}, {"input", "4242\n"}}).is_null());
    auto finished = t.finished(id);
    EXPECT_EQ(finished["status"], "complete");
    EXPECT_TRUE(t.output_contains(id, "code:4242"));
    // Also a precondition of the retry below: a window still open is not waited for, so the login
    // would start at once instead of staying pending.
    EXPECT_TRUE(t.window->closes());

    // A finished session: its snapshot unchanged, still verifiable (here no sidecar runs).
    auto again = resolved("complete_terminal_auth", {{"sessionId", id}});
    EXPECT_EQ(again["status"], "complete");
    EXPECT_EQ(again["sessionId"], id);
    EXPECT_EQ(rejected("verify_terminal_auth_session", {{"sessionId", id}}), "sidecar not started");

    // A retry whose window never loads: the finished session stays the active one meanwhile.
    t.window->page_reports_ready = false;
    auto retried = resolved("retry_terminal_auth");
    std::string retry_id = retried["sessionId"];
    EXPECT_NE(retry_id, id);
    EXPECT_EQ(retried["pending"], true);
    EXPECT_EQ(retried["commandLabel"], started["commandLabel"]);
    EXPECT_EQ(resolved("get_active_terminal_auth_session")["sessionId"], id);
    // Input is checked against the finished session, which still holds the active place, so the
    // pending id gives this message and not `still preparing`.
    EXPECT_EQ(rejected("terminal_auth_input", {{"sessionId", retry_id}, {"input", "x"}}),
              "The terminal auth session is no longer active.");
    EXPECT_TRUE(resolved("cancel_terminal_auth", {{"sessionId", retry_id}}).is_null());
    // Readiness reported after the cancel must not launch the login: the session ends as canceled,
    // with a null exit code because no process ran.
    EXPECT_TRUE(resolved("terminal_auth_window_ready").is_null());
    auto canceled = t.finished(retry_id);
    EXPECT_EQ(canceled["status"], "canceled");
    EXPECT_TRUE(canceled["exitCode"].is_null());
}

}  // namespace
}  // namespace halvo
