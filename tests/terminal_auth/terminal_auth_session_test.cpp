// Terminal login sessions on real pseudo-terminals: readiness of the window, cancel, start
// failures, exit codes, output limits and decoding, completion racing the exit, and the process
// group after a session ends.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "terminal_auth/terminal_auth_control.h"
#include "terminal_auth/terminal_auth_fixture.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::TerminalAuthApp;
using testing::shell_launch;

// Returns the session id, or an empty string after a recorded failure, since ASSERT macros cannot
// be used in a function that returns a value. An accepted start answers while still pending, with
// the status already Running.
std::string begin(TerminalAuthApp& t, TerminalAuthLaunch launch) {
    auto started = begin_terminal_auth(t.app, t.state, std::move(launch));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().to_string());
    if (!started.ok()) return {};
    EXPECT_TRUE(started->pending);
    EXPECT_EQ(started->status, TerminalAuthStatus::Running);
    EXPECT_EQ(started->output, "");
    return started->sessionId;
}

// Each case ends a session before its login runs. It must still send a finished event, close the
// window and free both places in the state.
TEST(TerminalAuthSession, PendingSessionsEndWithoutAProcess) {
    struct Case {
        const char* name;
        bool page_reports_ready;
        bool cancel;
        const char* command;
        const char* status;
        std::string output;
    };
    testing::TempDir temp;
    const std::string marker = (temp / "started").string();
    const Case cases[] = {
        {"window never ready", false, false, nullptr, "failed", ""},
        {"canceled before start", false, true, nullptr, "canceled", ""},
        {"program missing", true, false, "/nonexistent/login", "failed",
         "spawning /nonexistent/login: No such file or directory\n"},
        {"not executable", true, false, "NOT_EXECUTABLE", "failed", "Permission denied\n"},
    };
    // Written without the execute permission. The table names it NOT_EXECUTABLE, and the loop
    // swaps in the real path and puts it into the expected output.
    const std::string not_executable = (temp / "plain-file").string();
    testing::write_file(not_executable, "#!/bin/sh\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The long wait keeps the timeout from ending the session as failed before the cancel gets
        // there; the short one lets the never-ready case end quickly.
        TerminalAuthApp t(c.cancel ? 20s : 100ms);
        t.window->page_reports_ready = c.page_reports_ready;
        auto launch = shell_launch("touch " + marker);
        std::string expected_output = c.output;
        if (c.command) launch.command = c.command;
        if (launch.command == "NOT_EXECUTABLE") {
            launch.command = not_executable;
            expected_output = "spawning " + not_executable + ": " + c.output;
        }
        std::string id = begin(t, launch);
        if (c.cancel) {
            ASSERT_OK(cancel_terminal_auth(*t.state, id));
            t.state->set_window_ready();  // the page loads after the cancel
        }
        auto finished = t.finished(id);
        ASSERT_FALSE(finished.is_null());
        EXPECT_EQ(finished["status"], c.status);
        EXPECT_EQ(finished["pending"], false);
        EXPECT_TRUE(finished["exitCode"].is_null());
        EXPECT_EQ(finished["output"], expected_output);
        EXPECT_EQ(finished["origin"], "settings-auth");
        // A login that could not start closes the window, unlike one that ran and exited with an
        // error, which leaves it open.
        EXPECT_TRUE(t.window->closes());
        EXPECT_FALSE(std::filesystem::exists(marker)) << "no process ran";
        // Read without polling, so both places must be free by the time the window has closed.
        EXPECT_EQ(t.state->pending.copy().value(), nullptr);
        EXPECT_EQ(t.state->running.copy().value(), nullptr);
        ASSERT_OK_AND_ASSIGN(auto active, get_active_terminal_auth_session(*t.state));
        EXPECT_FALSE(active.has_value());
    }
}

TEST(TerminalAuthSession, AnOpenWindowIsNotWaitedFor) {
    TerminalAuthApp t(1h);  // a wait for readiness would outlast the test
    // Set directly instead of through the hook, so `opened` stays at 0. The start still calls the
    // hook, which counts the window as shown.
    t.window->open = true;
    t.window->page_reports_ready = false;
    std::string id = begin(t, shell_launch("exit 0"));
    EXPECT_TRUE(t.running(id));
    EXPECT_EQ(t.finished(id)["status"], "complete");
    EXPECT_EQ(t.window->shown, 1);
    EXPECT_EQ(t.window->opened, 0);
}

// Exit code 0 closes the window; the failing codes tried here keep it open. Either way the session
// stays readable, unlike one that ended while pending.
TEST(TerminalAuthSession, ExitCodesDecideTheOutcome) {
    struct Case {
        const char* script;
        const char* status;
        int exit_code;
        bool window_open_after;
    };
    // `$$` is the shell's own process id, so the last script ends by a signal. Such an end is
    // reported the way shells do, as 128 plus the signal number: 128 + 15 = 143 for SIGTERM.
    const Case cases[] = {
        {"echo signed in; exit 0", "complete", 0, false},
        {"echo refused; exit 1", "failed", 1, true},
        {"kill -TERM $$", "failed", 128 + SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        TerminalAuthApp t;
        std::string id = begin(t, shell_launch(c.script));
        ASSERT_TRUE(t.running(id));
        auto finished = t.finished(id);
        EXPECT_EQ(finished["status"], c.status);
        EXPECT_EQ(finished["exitCode"], c.exit_code);
        EXPECT_EQ(finished["pending"], false);
        EXPECT_EQ(finished["commandLabel"], std::string("/bin/sh -c ") + c.script);
        if (c.window_open_after)
            EXPECT_TRUE(t.window->is_open());
        else
            EXPECT_TRUE(t.window->closes());
        ASSERT_OK_AND_ASSIGN(auto active, get_active_terminal_auth_session(*t.state));
        ASSERT_TRUE(active.has_value()) << "a finished session stays readable";
        EXPECT_EQ(active->sessionId, id);
        EXPECT_STREQ(terminal_auth_status_name(active->status), c.status);
    }
}

// Events carry the whole output, while the record holds at most 262144 bytes of text and 24 tail
// pieces.
TEST(TerminalAuthSession, KeepsTheLastOutputBytesAndLines) {
    TerminalAuthApp t;
    // 262145 bytes are one more than the limit. `tr` turns the zero bytes into letters on a single
    // line, so no line end adds to the count.
    std::string id = begin(t, shell_launch("head -c 262145 /dev/zero | tr '\\0' a"));
    std::string streamed = t.output(id, 262145);
    EXPECT_EQ(streamed.size(), 262145u);
    t.finished(id);
    ASSERT_OK_AND_ASSIGN(auto active, get_active_terminal_auth_session(*t.state));
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->output, std::string(262144, 'a'));

    TerminalAuthApp lines;
    std::string lines_id = begin(lines, shell_launch("i=1; while [ $i -le 30 ]; do echo line$i; i=$((i+1)); done"));
    // `line1` to `line9` take 5 characters plus CR LF, 7 bytes each; `line10` to `line30` take 8.
    // Together that is 63 + 168 = 231 bytes.
    lines.output(lines_id, 9 * 7 + 21 * 8);  // every "lineN\r\n" arrived
    lines.finished(lines_id);
    ASSERT_OK_AND_ASSIGN(auto tail, get_active_terminal_auth_session(*lines.state));
    ASSERT_TRUE(tail.has_value());
    // The tail keeps read pieces, and a busy machine can split a line between reads, so check
    // what holds for any split: the last 24 pieces, in order, ending with the CR the terminal adds.
    ASSERT_EQ(tail->outputTail.size(), 24u);
    std::string all_lines;
    for (int i = 1; i <= 30; ++i) all_lines += "line" + std::to_string(i) + "\r";
    std::string kept;
    for (const auto& piece : tail->outputTail) {
        EXPECT_FALSE(piece.empty());
        EXPECT_EQ(piece.find('\n'), std::string::npos) << piece;
        kept += piece;
    }
    // A line split between reads takes two of the 24 places, so `kept` may start at a later line
    // or inside one, but it must still be an end of the whole text.
    EXPECT_TRUE(all_lines.ends_with(kept)) << kept;
    EXPECT_TRUE(kept.ends_with("line29\rline30\r")) << "the terminal ends lines with CR LF; the CR stays";
}

TEST(TerminalAuthOutput, AppendKeepsCharactersAndTailPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        size_t output_bytes;
        std::vector<std::string> tail_front;  // the first entries of outputTail
        size_t tail_size;
    };
    const std::string e_acute = "\xC3\xA9";
    // 131072 characters of two bytes fill the 262144-byte limit exactly; the `a` added in the case
    // makes 262145. Dropping one byte would leave half a character in front, so two go and 262143
    // stay.
    std::string many_accents;
    for (int i = 0; i < 131072; ++i) many_accents += e_acute;
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "l" + std::to_string(i) + "\n";
    // The two limits are separate: the over-long line is cut in the output but stays whole, 262145
    // bytes, in the tail. Of thirty lines the last 24 start at 30 - 24 + 1 = 7, hence `l7`.
    const Case cases[] = {
        {"blank lines are skipped", {"a\n\nb\n"}, 5, {"a", "b"}, 2},
        {"carriage return stays", {"x\r\n"}, 3, {"x\r"}, 1},
        {"a line in two chunks is two entries", {"hel", "lo\n"}, 6, {"hel", "lo"}, 2},
        {"thirty lines keep the last 24", {thirty}, thirty.size(), {"l7", "l8"}, 24},
        {"one byte over the limit", {std::string(262145, 'a')}, 262144, {std::string(262145, 'a')}, 1},
        // 1 + 262144 bytes: the cut lands inside the first two-byte character and moves past it.
        {"cut inside a character", {many_accents + "a"}, 262143, {many_accents + "a"}, 1},
        {"empty text", {""}, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalAuthSessionRecord record;
        for (const auto& chunk : c.chunks) append_terminal_output(record, chunk);
        EXPECT_EQ(record.output.size(), c.output_bytes);
        EXPECT_TRUE(record.output.empty() || (static_cast<unsigned char>(record.output[0]) & 0xC0) != 0x80);
        ASSERT_EQ(record.outputTail.size(), c.tail_size);
        for (size_t i = 0; i < c.tail_front.size(); ++i) EXPECT_EQ(record.outputTail[i], c.tail_front[i]);
    }
}

// Each read is decoded by itself, so a character cut by a read boundary leaves replacements on
// both sides. A pipe puts that boundary at a known byte.
TEST(TerminalAuthOutput, ACharacterSplitBetweenReadsBecomesReplacements) {
    TerminalAuthApp t;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string euro = "\xE2\x82\xAC";
    // 4095 letters and the 3-byte euro sign make 4098 bytes. The first chunk takes 4096, ending
    // after E2; 82 and AC fall into the second, each giving one replacement.
    std::string bytes = std::string(4095, 'a') + euro;
    // Everything is written and the write end closed before reading starts, so the first read
    // finds a full chunk and the reader then meets the end of data.
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(ends[1]);
    TerminalAuthSessionRecord record;
    record.sessionId = "split";
    PseudoTerminalProcess none;
    auto running = std::make_shared<RunningTerminalAuth>(shell_launch(""), std::move(record), none);
    PseudoTerminalReader reader{UniqueFd(ends[0])};
    pump_terminal_auth_output(t.app, reader, running);

    const std::string replacement = "\xEF\xBF\xBD";
    auto chunks = testing::session_events(t.emitter->events(), "terminal_auth_output", "split");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]["text"], std::string(4095, 'a') + replacement);
    EXPECT_EQ(chunks[1]["text"], replacement + replacement);
    EXPECT_EQ(running->record.copy().value().output, std::string(4095, 'a') + replacement + replacement + replacement);
}

// The page's completion and the process's exit can come at the same moment. Whichever is first
// reports, and the other must not send a second finished event.
TEST(TerminalAuthSession, CompletionRacingTheExitReportsOnce) {
    TerminalAuthApp t;
    t.window->open = true;  // no readiness wait between rounds
    std::vector<std::weak_ptr<RunningTerminalAuth>> sessions;
    std::vector<std::string> ids;
    for (int round = 0; round < 200; ++round) {
        std::string id = begin(t, shell_launch("exit 0"));
        ASSERT_TRUE(t.running(id));
        sessions.push_back(t.state->running.copy().value());
        ids.push_back(id);
        auto completed = complete_terminal_auth(t.app.get(), *t.state, id);
        if (completed.ok()) EXPECT_EQ(completed->status, TerminalAuthStatus::Complete);
        else EXPECT_EQ(completed.error().to_string(), "The terminal auth session already completed.");
        ASSERT_FALSE(t.finished(id).is_null());
    }
    // Once a session's reader and exit watcher have both ended, nobody is left to report.
    ASSERT_OK(t.state->running.replace(nullptr));
    ASSERT_TRUE(testing::eventually([&] {
        // The state's reference to the last session was dropped above, so each object now lives
        // until its reader and watcher let go. Counting events sooner could miss a late second
        // one.
        for (const auto& session : sessions)
            if (!session.expired()) return false;
        return true;
    }));
    auto events = t.emitter->events();
    for (const auto& id : ids) {
        auto finished = testing::session_events(events, "terminal_auth_finished", id);
        ASSERT_EQ(finished.size(), 1u) << id;
        EXPECT_EQ(finished[0]["status"], "complete");
        EXPECT_EQ(finished[0]["exitCode"], 0);
    }
}

// Ending a login must stop the helpers the shell started, not just the shell. Quitting uses the
// same call as the fixture's destructor.
TEST(TerminalAuthSession, EndingASessionEndsItsWholeProcessGroup) {
    enum class End { Cancel, Complete, Quit };
    struct Case {
        const char* name;
        End end;
        const char* status;
    };
    const Case cases[] = {{"cancel", End::Cancel, "canceled"}, {"complete", End::Complete, "complete"},
                          {"quit", End::Quit, "canceled"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalAuthApp t;
        // A login that leaves a helper behind in the background, as browser-opening logins do.
        std::string id = begin(t, shell_launch("sleep 1000 & echo waiting; sleep 1000"));
        ASSERT_TRUE(t.running(id));
        // `waiting` is 7 bytes. It is printed after the first `sleep` went to the background, so
        // the helper has been started by then.
        t.output(id, 7);
        auto running = t.state->running.copy().value();
        // The process leads its own group, so its pid is the group id as well.
        pid_t group = running->killer.with([](auto& killer) { return killer->pid(); }).value();
        ASSERT_TRUE(testing::eventually([&] { return testing::live_group_members(group).size() >= 2; }));
        switch (c.end) {
        case End::Cancel: ASSERT_OK(cancel_terminal_auth(*t.state, id)); break;
        case End::Complete: ASSERT_OK(complete_terminal_auth(t.app.get(), *t.state, id)); break;
        case End::Quit: end_terminal_auth_process(*t.state); break;
        }
        EXPECT_EQ(t.finished(id)["status"], c.status);
        EXPECT_TRUE(testing::eventually([&] { return testing::live_group_members(group).empty(); }))
            << "left running: " << testing::live_group_members(group).size();
    }
}

// A running session blocks a new start and a finished one does not. The racing starts show that
// checking for a session and taking its place happen as one step.
TEST(TerminalAuthSession, OneSessionAtATime) {
    TerminalAuthApp t;
    std::string first = begin(t, shell_launch("read line; echo got $line"));
    ASSERT_TRUE(t.running(first));
    auto refused = begin_terminal_auth(t.app, t.state, shell_launch("exit 0"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "A terminal auth session is already running.");
    ASSERT_OK(terminal_auth_input(*t.state, first, "code\n"));
    EXPECT_EQ(t.finished(first)["status"], "complete");
    EXPECT_TRUE(t.output_contains(first, "got code"));

    // Many starts at once while the last one has finished: exactly one wins.
    std::vector<std::thread> racers;
    std::atomic<int> won{0};
    for (int i = 0; i < 8; ++i)
        racers.emplace_back([&] {
            // The winner sleeps, so it cannot finish during the race and let a second racer in.
            // The fixture's destructor ends it.
            if (begin_terminal_auth(t.app, t.state, shell_launch("sleep 1000")).ok()) ++won;
        });
    for (auto& racer : racers) racer.join();
    EXPECT_EQ(won.load(), 1);
}

}  // namespace
}  // namespace halvo
