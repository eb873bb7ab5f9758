// Dictation as the page drives it: start_speech and stop_speech through the command table, the
// events recorded as they come, the fake microphone as the default input, the generated model
// as "base.en", and the system's temporary folder inside the test's own folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "commands/speech_commands.h"
#include "speech/live_dictation.h"
#include "speech/speech_fixture.h"
#include "state/managed_state.h"
#include "support/test_support.h"
#include "support/test_whisper_model.h"

namespace halvo::testing {

// Records events and lets a test wait for the end of a session. It can be told to throw once
// when an event is sent, as a failing window would.
class DictationEvents final : public Emitter {
public:
    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        std::lock_guard lock(m_mutex);
        if (event == m_throw_on) {
            m_throw_on.clear();
            throw std::runtime_error("the window went away");
        }
        m_events.push_back({std::string(event), std::string(payload_json)});
        m_changed.notify_all();
        return {};
    }
    void throw_once_on(std::string event) {
        std::lock_guard lock(m_mutex);
        m_throw_on = std::move(event);
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Waits (at most two minutes) until `count` sessions have sent `speech_ended`.
    std::vector<RecordedEvent> wait_for_ended(size_t count = 1) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return ended() >= count; });
        return m_events;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    size_t ended() const {
        size_t n = 0;
        for (const auto& e : m_events) n += e.name == "speech_ended";
        return n;
    }
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
    std::string m_throw_on;
};

inline void PrintTo(const RecordedEvent& e, std::ostream* os) { *os << e.name << " " << e.payload; }

inline RecordedEvent speech_event(std::string name, const std::string& text) {
    return {std::move(name), nlohmann::json(text).dump()};
}
inline RecordedEvent speech_ended() { return {"speech_ended", "null"}; }

struct DictationFixture : SpeechEnv {
    explicit DictationFixture(SpeechTiming timing = {}) : speech(std::make_shared<SpeechState>(timing)) {
        app->states().manage(state);
        app->states().manage(speech);
        register_speech_commands(table);
        std::filesystem::create_directories(temporary());
        env.set("TMPDIR", temporary().string());
    }
    ~DictationFixture() {
        stop_speech(*speech);
        EXPECT_TRUE(wait_for_dictation_end(*speech, std::chrono::minutes(2)));
        tasks->wait_idle();
        EXPECT_EQ(app.use_count(), 1) << "a dictation thread counted out still held the handle";
    }

    Answer call(const std::string& command) {
        AnswerBox box;
        invoke_command(table, Invocation{command, Payload::json("{}"), box.reply(), app});
        auto answers = box.wait_for(1);
        return answers.empty() ? rejected("no answer") : answers.front();
    }
    void install_model(const std::filesystem::path& model) {
        std::filesystem::create_directories(models());
        std::filesystem::copy_file(model, models() / "ggml-base.en.bin");
    }
    bool recording() const {
        auto session = speech->session->copy();
        return session.ok() && session.value().stream != nullptr;
    }
    // Waits until the microphone has started for this session.
    void wait_until_recording() { ASSERT_TRUE(eventually([&] { return recording(); })); }
    bool finishing() const {
        auto session = speech->session->copy();
        return session.ok() && session.value().finishing;
    }
    std::filesystem::path temporary() const { return dir / "tmp"; }
    std::vector<std::filesystem::path> temporary_files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(temporary())) out.push_back(entry.path());
        return out;
    }

    std::shared_ptr<SpeechState> speech;
    std::shared_ptr<DictationEvents> events = std::make_shared<DictationEvents>();
    std::shared_ptr<TaskPool> tasks = std::make_shared<TaskPool>(4);
    std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(events, tasks);
    CommandTable table;
};

}  // namespace halvo::testing
