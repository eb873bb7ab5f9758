// halvo-cli --sidecar with the fake sidecar installed beside a copy of the program.
#include <signal.h>

#include <gtest/gtest.h>

#include "core/process.h"
#include "index/open_database.h"
#include "runs/runs_fixture.h"
#include "sidecar/sidecar_test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HalvoCliSidecar : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir / "bin");
        const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
        const fs::path build(binary_dir ? binary_dir : ".");
        fs::copy_file(build / "bin" / "halvo-cli", m_dir / "bin" / "halvo-cli");
        // The program finds the vector extension relative to itself.
        fs::create_directories(m_dir / "lib");
        fs::copy_file(build / "lib" / "vec0.so", m_dir / "lib" / "vec0.so");
        fs::create_symlink(fake_sidecar_path(), m_dir / "bin" / "halvo-sidecar");
        fs::create_directories(m_dir / "data" / "vault");
        write_file(m_dir / "data" / ".halvo.json", R"({"notesDir": "vault", "dbPath": "index.db"})");
        auto db = open_database(m_dir / "data" / "index.db", 8);
        ASSERT_OK(db);
        start_run(*db->handle(), "left-over", "s1", "claude");
        set_fake_environment({{"FAKE_ECHO", "1"},
                              {"FAKE_REQUEST_LOG", (m_dir / "requests").string()},
                              {"FAKE_PID_FILE", (m_dir / "pid").string()},
                              {"FAKE_GRANDCHILD_PID_FILE", (m_dir / "grandchild").string()}});
    }

    Result<Process> start_session() {
        ProcessSpec spec;
        spec.program = m_dir / "bin" / "halvo-cli";
        spec.args = {"--data-dir", (m_dir / "data").string(), "--sidecar"};
        spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stdio::Pipe;
        return Process::spawn(spec);
    }

    // Reads the session's output until a line holding `text` arrives on the given stream.
    static bool read_until(Process& session, ProcessEvent::Kind stream, std::string_view text, std::string* seen = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = session.next_event(1000ms);
            if (!event.ok() || !event.value()) continue;
            if (event.value()->kind == ProcessEvent::Kind::Exited) return false;
            if (seen) *seen += event.value()->line;
            if (event.value()->kind == stream && event.value()->line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::string run_column(const std::string& run, const std::string& column) {
        auto db = open_database(m_dir / "data" / "index.db", 8);
        return db.ok() ? query_text(*db->handle(), "SELECT " + column + " FROM ai_runs WHERE run_id='" + run + "'")
                       : db.error().to_string();
    }

    TempDir m_dir;
};

TEST_F(HalvoCliSidecar, AbortQuery) {
    auto session = start_session();
    ASSERT_OK(session);
    ASSERT_TRUE(read_until(*session, ProcessEvent::Kind::StderrLine, R"(event sidecar_status {"state":"running")"));
    // Runs an earlier process left open are closed by the claim holder's start.
    EXPECT_EQ(run_column("left-over", "status || ': ' || error"), "failed: interrupted: Halvo stopped before the run ended");
    {
        auto db = open_database(m_dir / "data" / "index.db", 8);
        ASSERT_OK(db);
        start_run(*db->handle(), "r1", "s1", "claude");
    }
    ASSERT_OK(session->write_stdin("abort_query {\"runId\":null}\nabort_query {\"runId\":\"  \"}\nabort_query\n"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_until(*session, ProcessEvent::Kind::StdoutLine, "ok null"));
    EXPECT_FALSE(fs::exists(m_dir / "requests"));
    EXPECT_EQ(run_column("r1", "status"), "running");

    ASSERT_OK(session->write_stdin("abort_query {\"runId\":\" r1 \"}\nabort_query {\"runId\":\"ghost\"}\n"));
    std::string seen;
    ASSERT_TRUE(read_until(*session, ProcessEvent::Kind::StdoutLine, "ok null", &seen));
    ASSERT_TRUE(read_until(*session, ProcessEvent::Kind::StdoutLine, "error run not found: ghost", &seen));
    // The fake echoes what it read; a request still queued when the session ends is dropped.
    const std::string ghost_echo = R"(ghost\\\",\\\"type)";
    if (seen.find(ghost_echo) == std::string::npos) {
        ASSERT_TRUE(read_until(*session, ProcessEvent::Kind::StderrLine, ghost_echo, &seen)) << seen;
    }
    session->close_stdin();
    auto ended = session->wait();
    ASSERT_OK(ended);
    EXPECT_EQ(ended.value(), (ExitStatus{0, std::nullopt}));

    EXPECT_EQ(run_column("r1", "status || ': ' || error"), "aborted: User aborted request");
    EXPECT_EQ(read_file(m_dir / "requests"), "{\"runId\":\"r1\",\"type\":\"abort\"}\n{\"runId\":\"ghost\",\"type\":\"abort\"}\n");
    EXPECT_TRUE(wait_gone(read_pid_file(m_dir / "pid")));
    EXPECT_TRUE(wait_gone(read_pid_file(m_dir / "grandchild")));
}

TEST_F(HalvoCliSidecar, SecondSessionIsRefusedTheVault) {
    auto first = start_session();
    ASSERT_OK(first);
    ASSERT_TRUE(read_until(*first, ProcessEvent::Kind::StderrLine, "event sidecar_status"));
    auto second = start_session();
    ASSERT_OK(second);
    std::string seen;
    EXPECT_FALSE(read_until(*second, ProcessEvent::Kind::StdoutLine, "never", &seen));
    EXPECT_NE(seen.find("Failed to start Halvo because the vault is in use: vault is already owned by another Halvo process"),
              std::string::npos)
        << seen;
    EXPECT_EQ(second->wait().value(), (ExitStatus{1, std::nullopt}));
    first->close_stdin();
    EXPECT_EQ(first->wait().value(), (ExitStatus{0, std::nullopt}));
}

TEST_F(HalvoCliSidecar, NothingOutlivesAKilledApplication) {
    auto session = start_session();
    ASSERT_OK(session);
    ASSERT_TRUE(read_until(*session, ProcessEvent::Kind::StderrLine, R"(event sidecar_status {"state":"running")"));
    pid_t sidecar = read_pid_file(m_dir / "pid");
    pid_t grandchild = read_pid_file(m_dir / "grandchild");
    ASSERT_TRUE(process_alive(sidecar));
    ASSERT_TRUE(process_alive(grandchild));
    ASSERT_OK(session->kill(SIGKILL));
    EXPECT_EQ(session->wait().value(), (ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_TRUE(wait_gone(sidecar));
    EXPECT_TRUE(wait_gone(grandchild));
}

}  // namespace
}  // namespace halvo::testing
