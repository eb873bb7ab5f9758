// Dictation through a real halvo-cli session on the fake microphone: both commands in one
// session, the events printed as they come, and a recording still running when input ends is
// stopped and finished before the program exits.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/audio_fixtures.h"
#include "support/fake_microphone.h"
#include "support/test_support.h"
#include "support/test_whisper_model.h"

namespace halvo::testing {
namespace {

std::filesystem::path cli_path() {
    const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(binary_dir ? binary_dir : ".") / "bin" / "halvo-cli";
}

class CliSession {
public:
    explicit CliSession(const std::filesystem::path& data_dir) {
        ProcessSpec spec;
        spec.program = cli_path();
        spec.args = {"--data-dir", data_dir.string(), "--sidecar"};
        spec.env_overrides = {{"HALVO_DEV_LOG", "0"}};
        spec.stdin_mode = Stdio::Pipe;
        spec.stdout_mode = Stdio::Pipe;
        spec.stderr_mode = Stdio::Pipe;
        m_process.emplace(MUST(Process::spawn(spec)));
    }

    // Sends one command line and waits (at most 20 s) for its answer line.
    std::string send(const std::string& line) {
        MUST(m_process->write_stdin(line + "\n"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = MUST(m_process->next_event(std::chrono::milliseconds(200)));
            if (!event) continue;
            if (event->kind == ProcessEvent::Kind::Exited) break;
            if (event->kind == ProcessEvent::Kind::StderrLine) keep_event(event->line);
            if (event->kind == ProcessEvent::Kind::StdoutLine) return std::string(without_line_end(event->line));
        }
        return "no answer";
    }

    // Ends input and collects the rest until the program exits.
    ExitStatus finish() {
        m_process->close_stdin();
        auto status = MUST(m_process->pump(nullptr, [&](std::string_view line) { keep_event(line); }));
        return status;
    }

    const std::vector<std::string>& speech_events() const { return m_events; }

private:
    void keep_event(std::string_view line) {
        std::string text(without_line_end(line));
        if (text.starts_with("event speech_")) m_events.push_back(text);
    }

    std::optional<Process> m_process;
    std::vector<std::string> m_events;
};

class DictationCli : public ::testing::Test {
protected:
    DictationCli() : microphone(dir / "home") {
        std::filesystem::create_directories(dir / "data" / "models");
        write_test_whisper_model(dir / "data" / "models" / "ggml-base.en.bin");
        // Two seconds of speech, then blocked reads: the recording holds them however slowly the
        // feeder starts on a loaded machine.
        microphone.play_then_hold(speech_wav_16k(dir.path(), "speech", 3), 2.0, 1);
    }
    TempDir dir;
    FakeMicrophone microphone;
};

TEST_F(DictationCli, StartAndStopInOneSession) {
    CliSession session(dir / "data");
    EXPECT_EQ(session.send("start_speech"), "ok null");
    EXPECT_EQ(session.send("start_speech"), "error already recording");
    ASSERT_TRUE(eventually([&] { return microphone.played() > 0; }));
    EXPECT_EQ(session.send("stop_speech"), "ok null");
    EXPECT_TRUE(session.finish().success());
    const auto& events = session.speech_events();
    // How many partials arrive depends on how much audio played before the stop: one or more.
    ASSERT_GE(events.size(), 3u) << ::testing::PrintToString(events);
    const std::size_t partials = events.size() - 2;
    for (std::size_t i = 0; i < partials; ++i)
        ASSERT_TRUE(events[i].starts_with("event speech_partial \"")) << events[i];
    // Each partial is one slice's text; the final is all of them, a blank between (a slower
    // machine cuts the speech into more slices).
    std::string joined;
    for (std::size_t i = 0; i < partials; ++i) {
        const std::string quoted = events[i].substr(std::string("event speech_partial ").size());
        if (!joined.empty()) joined += ' ';
        joined += quoted.substr(1, quoted.size() - 2);
    }
    EXPECT_EQ(events[partials], "event speech_final \"" + joined + "\"");
    EXPECT_EQ(events[partials + 1], "event speech_ended null");
}

TEST_F(DictationCli, EndOfInputFinishesARecording) {
    CliSession session(dir / "data");
    EXPECT_EQ(session.send("start_speech"), "ok null");
    EXPECT_TRUE(session.finish().success());
    const auto& events = session.speech_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "event speech_ended null");
}

}  // namespace
}  // namespace halvo::testing
