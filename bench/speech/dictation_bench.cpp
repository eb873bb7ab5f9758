// Dictation benchmarks, on the fake microphone (ALSA's file plugin fed by ffmpeg):
//  - stop_speech to speech_final, p50 and p95 over N sessions of about 1 s of speech each, in
//    local mode (generated model) and in Groq mode (a stand-in service on 127.0.0.1);
//  - one 3 s slice through the local engine against the 3 s budget a slice has: the generated
//    model, and a real "base.en" when HALVO_BENCH_WHISPER_MODEL names its file.
//
//   dictation_bench [--sessions N]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/halvo_config.h"
#include "http/local_server.h"
#include "media/audio_decoder.h"
#include "media/audio_samples.h"
#include "secure_storage/age_test_seam.h"
#include "secure_storage/secret_store.h"
#include "speech/fake_transcription_service.h"
#include "speech/live_dictation.h"
#include "speech/whisper_engine.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "support/audio_fixtures.h"
#include "support/fake_microphone.h"
#include "support/test_support.h"
#include "support/test_whisper_model.h"
#include "../support/timing.h"

namespace fs = std::filesystem;
using namespace halvo;
using halvo::bench::Clock;
using halvo::bench::seconds_since;

namespace {

// Index p * n, cut to a whole number and capped at the last: for 20 values p50 is index 10 and p95
// index 19, the largest. Needs at least one value.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Notes when each session's final text arrives.
class FinalClock final : public Emitter {
public:
    // Events arrive by name, and the payload is not needed. The final's time is overwritten by
    // each session, while the count of ended sessions grows over the object's whole life.
    Result<void> emit(std::string_view event, std::string_view) override {
        std::lock_guard lock(m_mutex);
        if (event == "speech_final") m_final = Clock::now();
        // Never cleared, so after one failure later waits answer nothing as well; stop_to_final
        // stops at the first.
        if (event == "speech_error") m_failed = true;
        if (event == "speech_ended") ++m_ended;
        m_changed.notify_all();
        return {};
    }
    // Waits for the next session's end; answers its final's time, or nothing after a failure.
    std::optional<Clock::time_point> wait_session(size_t sessions) {
        std::unique_lock lock(m_mutex);
        // Compares with a running total, so a session that ended before this call is not missed.
        // There is no time limit.
        m_changed.wait(lock, [&] { return m_ended >= sessions; });
        if (m_failed) return std::nullopt;
        return m_final;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Clock::time_point m_final;
    size_t m_ended = 0;
    bool m_failed = false;
};

// True once the session holds an open stream. Works on a copy of the session; a failed copy counts
// as not recording.
bool recording(const SpeechState& speech) {
    auto session = speech.session->copy();
    return session.ok() && session.value().stream != nullptr;
}

// Runs the sessions one after another on one SpeechState and one clock, timing each from the stop
// call to its final text.
void stop_to_final(const fs::path& work, SpeechTranscriptionMode mode, int sessions) {
    HalvoConfig config = default_config();
    // The only setting that differs between the two calls in main.
    config.ui.speechTranscriptionMode = mode;
    AppState state(work / "data" / ".halvo.json", work / "data", DbConnection{}, config);
    auto clock = std::make_shared<FinalClock>();
    auto app = std::make_shared<AppHandle>(clock, std::make_shared<TaskPool>(2));
    SpeechState speech;
    std::vector<double> latencies;
    for (int i = 0; i < sessions; ++i) {
        MUST(start_speech(app, speech, state));
        // The second of speech is counted from an open stream, so the time to open the microphone
        // does not shorten it.
        if (!halvo::testing::eventually([&] { return recording(speech); })) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Read just before the call, so the time spent inside stop_speech is part of the latency.
        const auto stopped = Clock::now();
        stop_speech(speech);
        // The clock counts ended sessions from 1 and is shared by the whole loop, so round 0 waits
        // for a total of 1.
        auto final_at = clock->wait_session(size_t(i) + 1);
        if (!final_at) {
            std::printf("  session %d failed\n", i);
            break;
        }
        latencies.push_back(std::chrono::duration<double>(*final_at - stopped).count());
    }
    // Also reached after a break. It gives a dictation still running up to a minute to end before
    // the state and speech objects here are destroyed.
    wait_for_dictation_end(speech, std::chrono::minutes(1));
    // With no latency there is nothing to rank, and percentile needs a value.
    if (latencies.empty()) return;
    std::printf("  %-6s stop_speech -> speech_final over %zu sessions: p50 %.3f s, p95 %.3f s\n",
                std::string(speech_transcription_mode_text(mode)).c_str(), latencies.size(),
                percentile(latencies, 0.5), percentile(latencies, 0.95));
}

// The model is loaded once, outside the timing, so the figure covers transcription alone.
void slice_against_budget(const fs::path& data_dir, const std::vector<float>& slice, const char* label) {
    auto model = load_whisper_model(data_dir, "base.en");
    if (!model.ok()) {
        std::printf("  %s: %s\n", label, model.error().message().c_str());
        return;
    }
    std::vector<double> times;
    // The same slice each time, so the spread comes from the engine and the machine and not from
    // the audio.
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        (void)run_whisper(model.value(), slice);
        times.push_back(seconds_since(start));
    }
    // Index 2 of the five sorted times, the middle one. A median of 0.6 s prints as 20% of the
    // budget.
    const double median = percentile(times, 0.5);
    std::printf("  %s: one 3 s slice in %.3f s (median of 5), %.0f%% of the 3 s budget\n", label, median,
                100 * median / 3.0);
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 20;
    // Goes one argument at a time, so the flag is found at any position. Text that is not a number
    // reads as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--sessions") sessions = std::max(1, std::atoi(argv[i + 1]));

    halvo::testing::TempDir work;
    halvo::testing::FakeMicrophone microphone(work / "home");
    // Four seconds of speech, longer than the one second a session listens.
    microphone.play(halvo::testing::speech_wav_16k(work.path(), "speech", 4));
    fs::create_directories(work / "data" / "models");
    // The file name under "models" is the one "base.en" is loaded from; the link to the real model
    // below uses the same name.
    halvo::testing::write_test_whisper_model(work / "data" / "models" / "ggml-base.en.bin");

    // The secrets file with a cheap work factor, so reading the key is not what is measured.
    set_age_write_work_factor_for_tests(10);
    ::setenv("HALVO_SECRET_BACKEND", "age", 1);
    ::setenv("HALVO_SECRETS_FILE", (work / "data" / ".halvo.secrets.age").c_str(), 1);
    ::setenv("HALVO_SECRETS_PASSPHRASE", "bench passphrase", 1);
    // Comes after the variables above, which choose the store, its file in the work directory and
    // its passphrase.
    MUST(set_secret("speech", "groq_api_key", "sk-bench"));
    halvo::testing::LocalServer server;
    // Declared after the server it is attached to, so it is destroyed before it.
    halvo::testing::FakeTranscriptionService service(server.server());
    ::setenv("HALVO_GROQ_TRANSCRIPTION_BASE_URL", server.base_url().c_str(), 1);

    std::printf("dictation (fake microphone, %d sessions)\n", sessions);
    stop_to_final(work.path(), SpeechTranscriptionMode::LocalWhisper, sessions);
    stop_to_final(work.path(), SpeechTranscriptionMode::GroqApi, sessions);

    // Three seconds at 16 kHz are about 48,000 samples, one value each once mixed to mono.
    auto audio = MUST(decode_audio_file(halvo::testing::speech_wav_16k(work.path(), "slice", 3)));
    auto slice = resample_to_16k_mono(audio.samples, audio.sample_rate, audio.channels);
    slice_against_budget(work / "data", slice, "generated model");
    if (const char* real = std::getenv("HALVO_BENCH_WHISPER_MODEL")) {
        halvo::testing::TempDir real_data;
        fs::create_directories(real_data / "models");
        // A link gives the real model the expected name without copying it. The path is made
        // absolute because a relative target would be looked up from the link's own directory.
        fs::create_symlink(fs::absolute(real), real_data / "models" / "ggml-base.en.bin");
        slice_against_budget(real_data.path(), slice, "base.en");
    } else {
        std::printf("  base.en: skipped (set HALVO_BENCH_WHISPER_MODEL to its file)\n");
    }
    return 0;
}
