// Signing in end to end, driven line by line through halvo-cli --sidecar with the real
// halvo-sidecar and the ACP test agent (tests/support/acp_test_agent.mjs): the terminal method on a
// pseudo-terminal, and the environment-variable method on both secret back ends (the keychain is
// a private gnome-keyring on its own session bus).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "secure_storage/secret_env.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Every test runs once per secret back end, named by the parameter. Commands go in on stdin, their
// answers come back on stdout and events arrive on stderr, so a test sends a command, reads its
// answer and then waits for the event that carries the result.
class SignInThroughCli : public ::testing::TestWithParam<const char*> {
protected:
    // Lays out a private installation, with bin and lib side by side and the data folder next to
    // them. The program and the library are copies, while the sidecar is a link into the build
    // folder. A missing build file makes copy_file() throw, so the test fails before its body
    // runs.
    SignInThroughCli() {
        const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
        const fs::path build(binary_dir ? binary_dir : ".");
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "lib");
        fs::copy_file(build / "bin" / "halvo-cli", dir / "bin" / "halvo-cli");
        fs::copy_file(build / "lib" / "vec0.so", dir / "lib" / "vec0.so");
        fs::create_symlink(build / "bin" / "halvo-sidecar", dir / "bin" / "halvo-sidecar");
        fs::create_directories(dir / "data" / "vault");
        fs::create_directories(dir / "agent-state");
        env.set("HALVO_SECRETS_FILE", (dir / "data" / ".halvo.secrets.age").string());
        if (std::string(GetParam()) == "age") {
            env.set("HALVO_SECRET_BACKEND", "age");
            env.set("HALVO_SECRETS_PASSPHRASE", "cli passphrase");
        } else {
            env.set("HALVO_SECRET_BACKEND", "keychain");
            // Unset, so that a passphrase from the surrounding environment cannot play a part in
            // the keychain run.
            env.unset("HALVO_SECRETS_PASSPHRASE");
        }
        // The first provider starts the test agent through node and tells it, by environment,
        // where to keep its state and log. The second is there for the test that asks for a
        // sign-in it does not support.
        json config = {{"notesDir", "vault"},
                       {"dbPath", "index.db"},
                       {"providers",
                        {{{"kind", "acp"},
                          {"enabled", true},
                          {"command", "node"},
                          {"args", {(source_dir() / "tests/support/acp_test_agent.mjs").string()}},
                          {"env", {{"ACP_TEST_STATE", (dir / "agent-state").string()}, {"ACP_TEST_LOG", (dir / "agent.log").string()}}}},
                         {{"kind", "openai-api"}, {"enabled", true}}}}};
        write_file(dir / "data" / ".halvo.json", config.dump(2));
    }

    // Returns once the sidecar reports that it is running, so the first command of a test does not
    // race its start. Call it before any other helper that uses `session`.
    void start() {
        ProcessSpec spec;
        spec.program = dir / "bin" / "halvo-cli";
        spec.args = {"--data-dir", (dir / "data").string(), "--sidecar"};
        spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stdio::Pipe;
        // Children never inherit the passphrase; the program under test is given it by name.
        if (age()) spec.env_overrides["HALVO_SECRETS_PASSPHRASE"] = "cli passphrase";
        auto started = Process::spawn(spec);
        ASSERT_OK(started);
        session.emplace(std::move(started).release_value());
        ASSERT_TRUE(read_until(ProcessEvent::Kind::StderrLine, R"(event sidecar_status {"state":"running")"));
    }

    // The next line of the stream holding `text`, among lines already read (each stream keeps its
    // own place) or arriving within 120 s (the secrets file costs seconds per scrypt on a busy
    // machine); answers that line.
    std::optional<std::string> read_until(ProcessEvent::Kind stream, std::string_view text) {
        // Each stream has its own position in the shared list `seen`, so looking for an event
        // passes over stdout lines without losing them for the next answer.
        size_t& cursor = stream == ProcessEvent::Kind::StdoutLine ? stdout_cursor : stderr_cursor;
        auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            // Lines that do not match are passed for good. Calls for the same stream must
            // therefore follow the order in which the lines appear: waiting for the window to
            // close first would skip the finished event before it.
            for (; cursor < seen.size(); ++cursor)
                if (seen[cursor].first == stream && seen[cursor].second.find(text) != std::string::npos) return seen[cursor++].second;
            // Tested only after the lines already read have been searched, so a line that is there
            // is found even when time is up.
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            // Waits in slices of one second, so a silent program cannot hold the loop much past
            // the deadline. A slice without an event, or with an error, just goes round again.
            auto event = session->next_event(1000ms);
            if (!event.ok() || !event.value()) continue;
            if (event.value()->kind == ProcessEvent::Kind::Exited) return std::nullopt;
            std::string line(without_line_end(event.value()->line));
            // Keeps both streams in order of arrival, for the failure messages.
            transcript += line + "\n";
            seen.emplace_back(event.value()->kind, std::move(line));
        }
    }
    // Sends one command line; answers the text after "ok " or "error ".
    std::string send(const std::string& command, const json& args = json::object()) {
        // dump() writes the arguments on one line and escapes line breaks inside strings, so input
        // such as "code-123\n" does not split the command in two.
        EXPECT_OK(session->write_stdin(command + " " + args.dump() + "\n"));
        // The empty text matches any line, so the next unread stdout line counts as the answer. It
        // is returned whole with its prefix, as in "ok null". Each command must be read this way
        // once, or later answers shift by one.
        auto line = read_until(ProcessEvent::Kind::StdoutLine, "");
        return line.value_or("no answer");
    }
    // The sidecar line of the next `sidecar_message` whose type is `type`.
    json sidecar_message(const std::string& type) {
        auto line = read_until(ProcessEvent::Kind::StderrLine, "event sidecar_message ");
        while (line) {
            // Parsed twice because the event carries the sidecar's line as a JSON string: the
            // first pass gives the text {"type":"auth_methods",...}, the second the object.
            // Messages of other types are skipped and cannot be read later; if none matches, the
            // result is null, which callers test with is_object().
            json message = json::parse(json::parse(line->substr(std::string("event sidecar_message ").size())).get<std::string>());
            if (message["type"] == type) return message;
            line = read_until(ProcessEvent::Kind::StderrLine, "event sidecar_message ");
        }
        return nullptr;
    }
    std::string config_file() { return read_file(dir / "data" / ".halvo.json"); }
    // The entries of the secrets file as the real age tool decrypts it.
    json age_entries() {
        // age asks for the passphrase on a terminal, so `script` gives it one and passes on the
        // line written to its stdin. Its -e option hands back age's own exit status, which is
        // checked below.
        ProcessSpec spec;
        spec.program = "script";
        const fs::path out = dir / "decrypted.json";
        // A test may call this twice; without the removal, a failed second run would return the
        // entries of the first.
        fs::remove(out);
        spec.args = {"-qec", "age -d -o '" + out.string() + "' '" + (dir / "data" / ".halvo.secrets.age").string() + "'",
                     "/dev/null"};
        auto run = run_process(spec, "cli passphrase\n");
        EXPECT_TRUE(run.ok() && run->status.success());
        return fs::exists(out) ? json::parse(read_file(out))["entries"] : json();
    }
    bool age() const { return std::string(GetParam()) == "age"; }

    TempDir dir;
    ScopedEnv env;
    std::optional<Process> session;
    std::string transcript;
    std::vector<std::pair<ProcessEvent::Kind, std::string>> seen;
    // Each is the index in `seen` of the next line to look at for that stream.
    size_t stdout_cursor = 0, stderr_cursor = 0;
};

TEST_P(SignInThroughCli, TerminalLoginOnAPseudoTerminal) {
    start();
    // "ok null" only says that the request was accepted; the methods follow as an event.
    ASSERT_EQ(send("prepare_provider_auth", {{"provider", "acp"}, {"origin", "settings-auth"}}), "ok null");
    json methods = sidecar_message("auth_methods");
    ASSERT_TRUE(methods.is_object()) << transcript;
    json terminal;
    for (const auto& method : methods["methods"])
        if (method["kind"] == "terminal") terminal = method;
    ASSERT_TRUE(terminal.is_object()) << methods.dump();
    EXPECT_EQ(terminal["launchArgs"], json({"login"}));

    // The launch values go back just as the agent offered them, so the test covers that round trip
    // too.
    std::string answer = send("start_terminal_auth", {{"provider", "acp"},
                                                      {"methodId", terminal["id"]},
                                                      {"launchArgs", terminal["launchArgs"]},
                                                      {"replaceLaunchArgs", terminal["replaceLaunchArgs"]},
                                                      {"launchEnv", terminal["launchEnv"]},
                                                      {"origin", "settings-auth"}});
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    json snapshot = json::parse(answer.substr(3));
    const std::string id = snapshot["sessionId"];
    // Pending until the window reports that it is ready. The order below matters: the window
    // opens, the test says it is ready, and only then does the session turn to running and take
    // input.
    EXPECT_EQ(snapshot["pending"], true);
    ASSERT_TRUE(read_until(ProcessEvent::Kind::StderrLine, "window terminal-auth open")) << transcript;
    ASSERT_EQ(send("terminal_auth_window_ready"), "ok null");
    ASSERT_TRUE(read_until(ProcessEvent::Kind::StderrLine, R"("status":"running","pending":false)")) << transcript;
    // The line break stands for the Enter key; the token saved by the agent does not include it.
    ASSERT_EQ(send("terminal_auth_input", {{"sessionId", id}, {"input", "code-123\n"}}), "ok null");
    auto finished = read_until(ProcessEvent::Kind::StderrLine, "event terminal_auth_finished");
    ASSERT_TRUE(finished) << transcript;
    EXPECT_NE(finished->find(R"("status":"complete","pending":false,"exitCode":0)"), std::string::npos) << *finished;
    ASSERT_TRUE(read_until(ProcessEvent::Kind::StderrLine, "window terminal-auth close")) << transcript;
    EXPECT_EQ(read_file(dir / "agent-state" / "token"), "code-123");

    ASSERT_EQ(send("verify_terminal_auth_session", {{"sessionId", id}}), "ok null");
    // The first list was already read, so this is a new one, sent because of the check.
    json verified = sidecar_message("auth_methods");
    EXPECT_EQ(verified["origin"], "settings-auth");
    EXPECT_EQ(verified["methods"], json::array()) << "signed in: nothing left to offer";
    session->close_stdin();
}

TEST_P(SignInThroughCli, VariablesReachTheAgentButNeverTheFile) {
    start();
    // The refusal comes back as the answer itself, so there is no event to wait for.
    EXPECT_EQ(send("prepare_provider_auth", {{"provider", "openai-api"}}),
              R"(error Selected provider "openai-api" does not support in-app authentication.)");
    ASSERT_EQ(send("authenticate_provider", {{"provider", "acp"}, {"methodId", "token"},
                                             {"envVars", {{"ACP_TEST_TOKEN", "good"}}}, {"origin", "settings-auth"}}),
              "ok null");
    json outcome = sidecar_message("auth_complete");
    EXPECT_EQ(outcome["origin"], "settings-auth") << transcript;
    EXPECT_NE(config_file().find("\"ACP_TEST_TOKEN\""), std::string::npos) << "the name is listed";
    // Searches the whole file, so the value may not turn up under any key.
    EXPECT_EQ(config_file().find("good"), std::string::npos) << "the value is not";
    EXPECT_NE(send("get_config").find("\"authEnvNames\":[\"ACP_TEST_TOKEN\"]"), std::string::npos);
    // Only this back end has a file that can be decrypted from outside; the keychain run relies on
    // the checks before and after.
    if (age()) {
        json entries = age_entries();
        // Exactly one entry, holding the plain value. Its key has a part before the colon and the
        // variable name after it.
        ASSERT_EQ(entries.size(), 1u) << entries.dump();
        EXPECT_EQ(entries.begin().value(), "good");
        EXPECT_NE(entries.begin().key().find(":ACP_TEST_TOKEN"), std::string::npos);
    }

    // Disconnecting removes the stored value before the request: the sidecar sees none.
    ASSERT_EQ(send("disconnect_provider_auth", {{"provider", "acp"}, {"origin", "settings-auth"}}), "ok null");
    EXPECT_TRUE(sidecar_message("auth_disconnected").is_object()) << transcript;
    // Disconnecting removes the name from the configuration as well as the value from the store.
    EXPECT_EQ(config_file().find("ACP_TEST_TOKEN"), std::string::npos);
    session->close_stdin();

    if (age()) {
        // The file is still there and decrypts to an empty object; a missing result would be null
        // and fail the comparison.
        EXPECT_EQ(age_entries(), json::object()) << "the variable is gone again";
    }
}

// The parameter becomes the end of the test name, so a failure shows its back end. GoogleTest
// allows only letters, digits and underscores there, which a new value must respect.
INSTANTIATE_TEST_SUITE_P(Backends, SignInThroughCli, ::testing::Values("age", "keychain"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace halvo::testing
