// The supervisor with the fake sidecar as a real child process.
#include "sidecar/sidecar_supervisor.h"

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_file.h"
#include "index/open_database.h"
#include "runs/ai_run_metrics.h"
#include "runs/runs_fixture.h"
#include "sidecar/sidecar_test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using Vars = std::vector<std::pair<std::string, std::string>>;

constexpr const char* k_running = R"({"state":"running","message":"AI sidecar is ready.","restartScheduled":false})";

std::string status(const char* state, const std::string& message, bool restart) {
    nlohmann::ordered_json out = {{"state", state}, {"message", message}, {"restartScheduled", restart}};
    return out.dump();
}

class SidecarSupervisor : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(m_dir / "index.db", 8);
        ASSERT_OK(db);
        m_state = std::make_shared<AppState>(m_dir / ".halvo.json", m_dir.path(), DbConnection(db->release()), default_config());
        m_app->states().manage(m_state);
        fake({});
        set_sidecar_launcher({testing::fake_sidecar_path(), 30000ms});
    }

    void TearDown() override { stop_and_check(); }

    // Ends the sidecar and checks that nothing of its process group is left.
    void stop_and_check() {
        shutdown_sidecar();
        m_tasks->wait_idle();
        for (pid_t pid : m_pids) EXPECT_TRUE(testing::wait_gone(pid)) << "pid " << pid;
        for (const char* file : {"pid", "grandchild"}) {
            pid_t pid = testing::read_pid_file(m_dir / file);
            EXPECT_TRUE(testing::wait_gone(pid)) << file << " " << pid;
        }
        m_pids.clear();
    }

    void fake(Vars vars) {
        vars.emplace_back("FAKE_PID_FILE", (m_dir / "pid").string());
        vars.emplace_back("FAKE_GRANDCHILD_PID_FILE", (m_dir / "grandchild").string());
        testing::set_fake_environment(vars);
    }

    void script(const std::string& lines) {
        testing::write_file(m_dir / "script", lines);
        fake({{"FAKE_SCRIPT", (m_dir / "script").string()}});
    }

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& event : m_emitter->named("sidecar_status")) out.push_back(event.payload);
        return out;
    }
    bool wait_statuses(size_t count) { return m_emitter->wait_for("sidecar_status", count); }

    pid_t current_pid() {
        auto pid = sidecar_pid();
        if (pid) m_pids.push_back(*pid);
        return pid.value_or(-1);
    }

    // Never kill(-1, ...): with no sidecar in the slot that would signal every process we may.
    void kill_current() {
        auto pid = sidecar_pid();
        ASSERT_TRUE(pid.has_value()) << "no sidecar in the slot";
        m_pids.push_back(*pid);
        ::kill(*pid, SIGKILL);
    }

    void start_run(const std::string& run_id) {
        ASSERT_OK(m_state->with_db([&](sqlite3& db) -> Result<void> {
            testing::start_run(db, run_id, "s1", "claude");
            return {};
        }));
    }
    std::string run_column(const std::string& run_id, const std::string& column) {
        auto value = m_state->with_db([&](sqlite3& db) -> Result<std::string> {
            return testing::query_text(db, "SELECT " + column + " FROM ai_runs WHERE run_id='" + run_id + "'");
        });
        return value.ok() ? value.value() : value.error().to_string();
    }

    testing::TempDir m_dir;
    std::shared_ptr<AppState> m_state;
    std::shared_ptr<testing::WaitingEmitter> m_emitter = std::make_shared<testing::WaitingEmitter>();
    std::shared_ptr<TaskPool> m_tasks = std::make_shared<TaskPool>(8);
    std::shared_ptr<AppHandle> m_app = std::make_shared<AppHandle>(m_emitter, m_tasks);
    std::vector<pid_t> m_pids;
};

TEST_F(SidecarSupervisor, StartUp) {
    auto failed = [](const std::string& reason) {
        nlohmann::ordered_json out = {{"message", "AI sidecar failed to start: " + reason}, {"restartScheduled", false}, {"state", "failed"}};
        return out.dump();
    };
    struct Case {
        const char* name;
        Vars vars;
        std::chrono::milliseconds timeout;
        std::string want;
        bool missing_binary = false;
    };
    // Waits that should end in readiness are long: a loaded machine under the sanitizers can take
    // seconds to start the fake, and a passing case never waits them out.
    const Case cases[] = {
        {"ready", {}, 30000ms, k_running},
        {"white space around the readiness line", {{"FAKE_READY_LINE", " \tSIDECAR_READY  "}}, 30000ms, k_running},
        {"output before readiness is only logged",
         {{"FAKE_STARTUP_STDOUT", "{\"type\":\"done\",\"runId\":\"x\"}\nhello"}, {"FAKE_STARTUP_STDERR", "warming up"}},
         30000ms, k_running},
        {"ready late but within the wait", {{"FAKE_READY_AFTER_MS", "300"}}, 30000ms, k_running},
        {"other text on the line is not readiness", {{"FAKE_READY_LINE", "SIDECAR_READY now"}}, 300ms,
         failed("timed out waiting for sidecar readiness")},
        {"never ready", {{"FAKE_READY_LINE", "never"}}, 300ms, failed("timed out waiting for sidecar readiness")},
        {"ends before readiness", {{"FAKE_READY_LINE", "exit"}}, 30000ms, failed("sidecar terminated before readiness")},
        {"no executable", {}, 30000ms, failed("sidecar binary not found"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_emitter = std::make_shared<testing::WaitingEmitter>();
        m_app = std::make_shared<AppHandle>(m_emitter, m_tasks);
        m_app->states().manage(m_state);
        std::filesystem::remove(m_dir / "pid");
        std::filesystem::remove(m_dir / "grandchild");
        fake(c.vars);
        set_sidecar_launcher({c.missing_binary ? m_dir / "missing" : testing::fake_sidecar_path(), c.timeout});
        start_sidecar(m_app);
        EXPECT_EQ(statuses(), std::vector<std::string>{c.want});
        bool running = c.want == k_running;
        EXPECT_EQ(sidecar_pid().has_value(), running);
        if (!running) {
            auto sent = send_sidecar_request("{}");
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().message(), "sidecar not started");
        }
        current_pid();
        stop_and_check();
        EXPECT_TRUE(m_emitter->named("sidecar_message").empty());
    }
}

TEST_F(SidecarSupervisor, CrashRestartsOnceUntilARequestRearms) {
    start_sidecar(m_app);
    ASSERT_TRUE(wait_statuses(1));
    kill_current();
    ASSERT_TRUE(wait_statuses(3));
    const std::string signal_9 = "AI sidecar stopped unexpectedly with signal 9.";
    EXPECT_EQ(statuses(), (std::vector<std::string>{k_running, status("restarting", signal_9, true), k_running}));

    // A request re-arms the restart.
    ASSERT_OK(send_sidecar_request("not json at all"));
    kill_current();
    ASSERT_TRUE(wait_statuses(5));
    EXPECT_EQ(statuses()[3], status("restarting", signal_9, true));
    EXPECT_EQ(statuses()[4], k_running);

    // Without one, the next crash is the end.
    kill_current();
    ASSERT_TRUE(wait_statuses(6));
    m_tasks->wait_idle();
    EXPECT_EQ(statuses().back(), status("stopped", signal_9, false));
    EXPECT_EQ(statuses().size(), 6u);
    EXPECT_FALSE(sidecar_pid().has_value());
    auto sent = send_sidecar_request("{}");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "sidecar not started");
}

// The owner quits while a restart is under way, then lets go of the handle and of its pool as the
// application does. Nothing of the sidecar may still hold the handle once the pool is idle: its
// last reference would end on a pool worker, which would then have to join itself.
TEST_F(SidecarSupervisor, QuitDuringARestartLeavesNothingHoldingTheApp) {
    struct Case {
        const char* name;
        const char* restart_ready_after_ms;  // null: the restarted process is ready at once
    };
    const Case cases[] = {
        {"the restarted process is still waiting for readiness", "60000"},
        {"the restarted process is ready at once", nullptr},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} (round {})", c.name, round));
            std::filesystem::remove(m_dir / "pid");
            std::filesystem::remove(m_dir / "grandchild");
            fake({});
            auto tasks = std::make_shared<TaskPool>(8);
            auto emitter = std::make_shared<testing::WaitingEmitter>();
            auto app = std::make_shared<AppHandle>(emitter, tasks);
            app->states().manage(m_state);
            start_sidecar(app);
            ASSERT_TRUE(emitter->wait_for("sidecar_status", 1));
            // Read by the restarted process only: the running one has its environment already.
            if (c.restart_ready_after_ms) fake({{"FAKE_READY_AFTER_MS", c.restart_ready_after_ms}});
            kill_current();
            ASSERT_TRUE(emitter->wait_for("sidecar_status", 2));  // "restarting": the restart is under way

            shutdown_sidecar();
            tasks->wait_idle();
            std::weak_ptr<AppHandle> held = app;
            app.reset();
            EXPECT_TRUE(held.expired()) << "something still holds the handle after the pool went idle";
            tasks.reset();

            // Nothing is recorded or reported after the quit; a restart done before it stays reported.
            std::vector<std::string> seen;
            for (const auto& event : emitter->named("sidecar_status")) seen.push_back(event.payload);
            const std::string restarting = status("restarting", "AI sidecar stopped unexpectedly with signal 9.", true);
            std::vector<std::string> want = {k_running, restarting};
            if (!c.restart_ready_after_ms && seen.size() == 3) want.push_back(k_running);
            EXPECT_EQ(seen, want);
            EXPECT_FALSE(sidecar_pid().has_value());
            stop_and_check();
        }
    }
}

// The same quit in the one order that matters most, forced: the restarted process is held before
// its readiness line while the owner quits, waits for the pool and lets go of the handle and the
// pool. Were the restart left running on its own, it would later hand the last reference to a task
// of that pool, whose worker would then destroy the pool and join itself.
TEST_F(SidecarSupervisor, QuitWhileTheRestartedProcessIsHeldBeforeReadiness) {
    auto tasks = std::make_shared<TaskPool>(8);
    auto emitter = std::make_shared<testing::WaitingEmitter>();
    auto app = std::make_shared<AppHandle>(emitter, tasks);
    app->states().manage(m_state);
    start_sidecar(app);
    ASSERT_TRUE(emitter->wait_for("sidecar_status", 1));
    testing::ReadinessGate gate(m_dir / "gate");
    fake({{"FAKE_READY_GATE", gate.path().string()}});  // read by the restarted process only
    kill_current();
    ASSERT_TRUE(gate.wait_arrival()) << "no restarted process reached its gate";
    const pid_t restarted = testing::read_pid_file(m_dir / "pid");
    m_pids.push_back(restarted);

    shutdown_sidecar();
    tasks->wait_idle();
    std::weak_ptr<AppHandle> held = app;
    app.reset();
    EXPECT_TRUE(held.expired()) << "the restart still holds the handle after the pool went idle";
    tasks.reset();
    gate.open();  // too late: the quit has ended that start

    EXPECT_TRUE(testing::wait_gone(restarted));
    EXPECT_FALSE(sidecar_pid().has_value());
    std::vector<std::string> seen;
    for (const auto& event : emitter->named("sidecar_status")) seen.push_back(event.payload);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        k_running, status("restarting", "AI sidecar stopped unexpectedly with signal 9.", true)}));
}

TEST_F(SidecarSupervisor, UnaskedExitZeroIsUnexpected) {
    script("!exit 0\n");
    start_sidecar(m_app);
    ASSERT_TRUE(wait_statuses(4));
    m_tasks->wait_idle();
    const std::string exit_0 = "AI sidecar stopped unexpectedly with exit code 0.";
    EXPECT_EQ(statuses(), (std::vector<std::string>{k_running, status("restarting", exit_0, true), k_running,
                                                    status("stopped", exit_0, false)}));
}

TEST_F(SidecarSupervisor, FailedRestart) {
    start_sidecar(m_app);
    ASSERT_TRUE(wait_statuses(1));
    fake({{"FAKE_READY_LINE", "never"}});
    set_sidecar_launcher({testing::fake_sidecar_path(), 300ms});
    kill_current();
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_EQ(statuses()[2], status("failed", "AI sidecar restart failed: timed out waiting for sidecar readiness", false));
    EXPECT_FALSE(sidecar_pid().has_value());
}

TEST_F(SidecarSupervisor, QuitKillsTheGroupQuietly) {
    start_sidecar(m_app);
    ASSERT_TRUE(wait_statuses(1));
    pid_t pid = current_pid();
    pid_t grandchild = testing::read_pid_file(m_dir / "grandchild");
    ASSERT_TRUE(testing::process_alive(grandchild));
    shutdown_sidecar();
    m_tasks->wait_idle();
    EXPECT_TRUE(testing::wait_gone(pid));
    EXPECT_TRUE(testing::wait_gone(grandchild));
    EXPECT_EQ(statuses(), std::vector<std::string>{k_running});
    auto sent = send_sidecar_request("{}");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "sidecar not started");
}

TEST_F(SidecarSupervisor, LineHandlingClosesRunsAndForwardsJsonLines) {
    for (const char* run : {"r1", "r2", "r3", "r4", "r5", "r6"}) start_run(run);
    std::vector<std::string> finished;
    std::optional<AiRunMetrics> metrics;
    m_app->hooks().track_ai_run_finished = [&](std::string_view run_id, std::string_view status, const std::optional<std::string>&,
                                               const AiRunMetrics* reported) -> Result<void> {
        finished.push_back(std::string(run_id) + ":" + std::string(status));
        if (run_id == "r1" && reported) metrics = *reported;
        return {};
    };
    const std::vector<std::string> json_lines = {
        R"("just a string")",
        "42",
        R"({"type":"done"})",
        R"({"type":"agent_message","runId":"r1","data":{"type":"text","text":"A"}})",
        R"({"type":"agent_message","runId":"r1","data":{"type":"text","text":"B"}})",
        R"({"type":"agent_message","runId":"r1","data":{"type":"result","result":"AB"}})",
        R"({"type":"done","runId":"r1","providerSessionId":"p1","metrics":{"totalMs":5,"persistMs":999999}})",
        R"({"type":"agent_message","runId":"r2","data":{"type":"assistant","message":{"content":[{"type":"text","text":"X"},{"type":"tool_use","name":"t"},{"type":"text","text":"Y"}]}}})",
        R"({"type":"done","runId":"r2","error":"model refused"})",
        R"({"type":"agent_message","runId":"r3","data":{"type":"result","result":"only result"}})",
        R"({"type":"error","runId":"r3","error":"boom","metrics":{"totalMs":12.5}})",
        R"({"type":"auth_required","runId":"r4"})",
        R"(["done","r5",null,null,null])",
        R"({"type":"done","runId":"r6","runId":"r6"})",
        R"({"type":"done","runId":"ghost"})",
    };
    std::string text = "\n   \nnot json\n";
    for (const auto& line : json_lines) text += line + "\n";
    script(text);
    start_sidecar(m_app);
    ASSERT_TRUE(m_emitter->wait_for("sidecar_message", json_lines.size()));

    auto messages = m_emitter->named("sidecar_message");
    ASSERT_EQ(messages.size(), json_lines.size());
    for (size_t i = 0; i < json_lines.size(); ++i) EXPECT_EQ(messages[i].payload, nlohmann::json(json_lines[i]).dump());

    struct Want {
        const char* run;
        const char* status;
        const char* reply;
        const char* error;
    };
    const Want wants[] = {
        {"r1", "completed", "AB", "NULL"},                      // streamed text, the result not repeated
        {"r2", "failed", "XY", "model refused"},                // "done" with an error
        {"r3", "failed", "only result", "boom"},                // unreadable metrics dropped, run closed
        {"r4", "auth_required", "NULL", "NULL"},
        {"r5", "completed", "NULL", "NULL"},                    // positional form
        {"r6", "running", "NULL", "NULL"},                      // a repeated key: unreadable
    };
    for (const auto& want : wants) {
        SCOPED_TRACE(want.run);
        EXPECT_EQ(run_column(want.run, "status"), want.status);
        EXPECT_EQ(run_column(want.run, "assistant_response"), want.reply);
        EXPECT_EQ(run_column(want.run, "error"), want.error);
    }
    EXPECT_EQ(run_column("r1", "provider_session_id"), "p1");
    EXPECT_EQ(finished, (std::vector<std::string>{"r1:completed", "r2:failed", "r3:failed", "r4:auth_required", "r5:completed"}));
    ASSERT_TRUE(metrics.has_value());
    EXPECT_EQ(metrics->totalMs, 5u);
    EXPECT_LT(metrics->persistMs.value_or(999999), 999999u);
    EXPECT_EQ(metrics->analyticsQueueMs.has_value(), true);
}

TEST_F(SidecarSupervisor, RunsLostWithTheirProcessAreClosed) {
    start_run("q1");
    start_run("q2");
    fake({{"FAKE_ECHO", "1"}});
    start_sidecar(m_app);
    ASSERT_TRUE(wait_statuses(1));
    ASSERT_OK(send_sidecar_request(R"({"type":"query","runId":"q1"})"));
    ASSERT_TRUE(m_emitter->wait_for("sidecar_message", 1));  // the fake has read it
    kill_current();
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_EQ(run_column("q1", "status || ': ' || error"), "failed: AI sidecar stopped unexpectedly with signal 9.");
    EXPECT_EQ(run_column("q2", "status"), "running");  // never sent to that process
}

// A run's reply text is kept up to its limit, cut where no character is split.
TEST_F(SidecarSupervisor, ReplyTextIsKeptWithinItsLimit) {
    // Three lines of a million three-byte characters: 9 MB, past the 8 MiB limit.
    script("!wait\n!text 3 1000000 big\n{\"type\":\"done\",\"runId\":\"big\"}\n");
    start_sidecar(m_app);
    ASSERT_TRUE(wait_statuses(1));
    start_run("big");  // after the start, which closes runs an earlier process left open
    ASSERT_OK(send_sidecar_request(R"({"type":"query","runId":"big"})"));
    ASSERT_TRUE(m_emitter->wait_for("sidecar_message", 4));
    EXPECT_EQ(run_column("big", "status"), "completed");
    // 8 MiB is 2,796,202 characters and two bytes: the last whole character ends the text.
    EXPECT_EQ(run_column("big", "CAST(length(CAST(assistant_response AS BLOB)) AS TEXT)"), std::to_string(k_max_run_reply_bytes - 2));
    EXPECT_EQ(run_column("big", "CAST(length(assistant_response) AS TEXT)"), std::to_string(k_max_run_reply_bytes / 3));
}

// A line past the limit is a broken sidecar: it is ended, its open runs fail, and it restarts.
TEST_F(SidecarSupervisor, ALineLongerThanTheLimitEndsTheSidecar) {
    set_sidecar_launcher({testing::fake_sidecar_path(), 30000ms, 1 << 20});
    testing::write_file(m_dir / "script", "!wait\n!long 3000000\n");
    fake({{"FAKE_ECHO", "1"}, {"FAKE_SCRIPT", (m_dir / "script").string()}});
    start_sidecar(m_app);
    ASSERT_TRUE(wait_statuses(1));
    current_pid();
    start_run("q1");
    ASSERT_OK(send_sidecar_request(R"({"type":"query","runId":"q1"})"));
    ASSERT_TRUE(wait_statuses(3));
    const std::string error = "AI sidecar transport error: reading output of " + testing::fake_sidecar_path().string() +
                              ": a line longer than the 1 MiB limit";
    EXPECT_EQ(statuses(), (std::vector<std::string>{k_running, status("restarting", error, true), k_running}));
    EXPECT_EQ(run_column("q1", "status || ': ' || error"), "failed: " + error);
    current_pid();
}

TEST_F(SidecarSupervisor, StandardErrorLines) {
    script("!stderr [halvo-dev] own line\n!stderr plain Authorization: Bearer abcdefghijklmnop1234\n{\"type\":\"sync\"}\n");
    ::testing::internal::CaptureStderr();
    start_sidecar(m_app);
    bool synced = m_emitter->wait_for("sidecar_message", 1);
    // The supervisor reads what the process wrote before it ended, both streams, before it ends.
    shutdown_sidecar();
    m_tasks->wait_idle();
    std::string captured = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(synced);
    // With the diagnostic log off the prefix is kept and the line goes to standard error only.
    EXPECT_NE(captured.find("sidecar stderr: [halvo-dev] own line\n"), std::string::npos) << captured;
    EXPECT_NE(captured.find("sidecar stderr: plain Authorization"), std::string::npos) << captured;
    EXPECT_EQ(captured.find("abcdefghijklmnop1234"), std::string::npos) << captured;
}

}  // namespace
}  // namespace halvo
