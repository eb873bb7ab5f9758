// Live dictation end to end on the fake microphone: the generated model in local mode, the fake
// services in the cloud modes.
#include "speech/live_dictation.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "http/local_server.h"
#include "secure_storage/secret_store.h"
#include "speech/dictation_fixture.h"
#include "speech/fake_transcription_service.h"
#include "support/audio_fixtures.h"
#include "support/fake_microphone.h"

namespace halvo::testing {
namespace {

using namespace std::chrono_literals;

// The whole process hears the one fake microphone: PortAudio keeps the device list of its first
// start, so it is set up before any test runs.
class Microphone : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::make_unique<TempDir>();
        microphone = std::make_unique<FakeMicrophone>(dir->path() / "home");
        speech_2s = speech_wav_16k(dir->path(), "speech2", 2);
        speech_8s = speech_wav_16k(dir->path(), "speech8", 8);
        model = dir->path() / "model.bin";
        write_test_whisper_model(model);
        microphone->play(speech_2s);
    }
    void TearDown() override {
        microphone.reset();
        dir.reset();
    }
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<FakeMicrophone> microphone;
    std::filesystem::path speech_2s, speech_8s, model;
};
Microphone* const g_mic = static_cast<Microphone*>(::testing::AddGlobalTestEnvironment(new Microphone));

std::vector<std::string> names(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
}

std::string text_of(const RecordedEvent& event) { return nlohmann::json::parse(event.payload).get<std::string>(); }

size_t word_count(const std::string& text) {
    size_t n = 0;
    bool in_word = false;
    for (char c : text) {
        const bool space = c == ' ';
        n += !space && !in_word;
        in_word = !space;
    }
    return n;
}

// Plays exactly `seconds` of speech into the next recording and starts it; answers once all of
// it has been written to the device, whatever the machine's load. A stop then waits out the
// microphone's one-second pause, and the recording holds those seconds.
void record_exactly(DictationFixture& f, double seconds) {
    const size_t played = g_mic->microphone->played();
    g_mic->microphone->play_then_hold(g_mic->speech_2s, seconds, 1);
    EXPECT_EQ(f.call("start_speech"), resolved("null"));
    f.wait_until_recording();
    ASSERT_TRUE(eventually([&] { return g_mic->microphone->played() > played; }));
}

// Cloud uploads go to the fake service, with both keys stored unless a case removes them.
struct CloudService {
    explicit CloudService(SpeechEnv& f) : service(server.server()) {
        f.env.set("HALVO_OPENAI_TRANSCRIPTION_BASE_URL", server.base_url());
        f.env.set("HALVO_GROQ_TRANSCRIPTION_BASE_URL", server.base_url());
    }
    LocalServer server;
    FakeTranscriptionService service;
};

// The edge cases of a session, one recording each: how long the microphone runs before the stop
// and what the page hears.
TEST(LiveDictation, SessionOutcomes) {
    struct Case {
        const char* name;
        SpeechTranscriptionMode mode;
        bool model = true;
        std::vector<const char*> keys = {"openai_api_key", "groq_api_key"};
        int silent_seconds = 0;  // the microphone gives nothing at first (reads block; a stop waits)
        std::chrono::milliseconds record = 0ms;  // sleep before the stop
        double exact_seconds = 0;                // or: stop after exactly this much speech
        std::vector<std::string> want;  // event names
        std::string error;              // speech_error's text
        bool opens_microphone = true;
    };
    const Case cases[] = {
        // 2 s is less than a slice: the only slice is drained at the stop, the tail is empty.
        {"local, 2 s", SpeechTranscriptionMode::LocalWhisper, true, {}, 0, 0ms, 2,
         {"speech_partial", "speech_final", "speech_ended"}, "", true},
        {"cloud, under 0.1 s", SpeechTranscriptionMode::GroqApi, true, {"groq_api_key"}, 2, 0ms, 0,
         {"speech_final", "speech_ended"}, "", true},
        {"groq without a key", SpeechTranscriptionMode::GroqApi, true, {"openai_api_key"}, 0, 0ms, 0.5,
         {"speech_error", "speech_ended"}, "No Groq transcription API key is stored.", true},
        {"openai without a key", SpeechTranscriptionMode::OpenaiApi, true, {"groq_api_key"}, 0, 0ms, 0.5,
         {"speech_error", "speech_ended"}, "No OpenAI transcription API key is stored.", true},
        {"missing model", SpeechTranscriptionMode::LocalWhisper, false, {}, 0, 0ms, 0,
         {"speech_error", "speech_ended"}, "model not found at {models}/ggml-base.en.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationFixture f;
        CloudService cloud(f);
        f.set_mode(c.mode);
        if (c.model) f.install_model(g_mic->model);
        for (const char* key : c.keys) ASSERT_OK(set_secret("speech", key, "sk-test"));
        g_mic->microphone->play(g_mic->speech_2s, c.silent_seconds);
        const size_t opens_before = g_mic->microphone->opens();

        if (c.exact_seconds > 0) {
            record_exactly(f, c.exact_seconds);
        } else {
            EXPECT_EQ(f.call("start_speech"), resolved("null"));
        }
        if (c.opens_microphone) {
            f.wait_until_recording();
            std::this_thread::sleep_for(c.record);
            EXPECT_TRUE(f.events->events().empty()) << "nothing is sent while recording";
            EXPECT_EQ(f.call("stop_speech"), resolved("null"));
        }
        auto events = f.events->wait_for_ended();
        ASSERT_EQ(names(events), c.want);
        if (!c.error.empty()) {
            std::string want = c.error;
            if (auto at = want.find("{models}"); at != std::string::npos) want.replace(at, 8, f.models().string());
            EXPECT_EQ(text_of(events[0]), want);
        }
        if (c.want[0] == "speech_partial") {
            EXPECT_FALSE(text_of(events[0]).empty());
            EXPECT_EQ(text_of(events[1]), text_of(events[0]));
        }
        if (c.want[0] == "speech_final") {
            EXPECT_EQ(text_of(events[0]), "");
        }
        EXPECT_TRUE(cloud.service.uploads().empty());
        if (!c.opens_microphone) {
            EXPECT_EQ(g_mic->microphone->opens(), opens_before);
        }
        EXPECT_TRUE(f.temporary_files().empty());
        // Every outcome leaves the state idle: the next start is accepted.
        EXPECT_FALSE(*f.speech->running);
        EXPECT_FALSE(f.finishing());
        EXPECT_FALSE(f.recording());
        EXPECT_EQ(f.call("start_speech"), resolved("null"));
    }
}

TEST(LiveDictation, StopWithoutSessionChangesNothing) {
    DictationFixture f;
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    EXPECT_FALSE(*f.speech->running);
    EXPECT_FALSE(f.finishing());
    EXPECT_TRUE(f.events->events().empty());
}

// A start is refused while recording and while the last upload runs, and accepted once
// `speech_ended` has been sent.
TEST(LiveDictation, SecondStartRefusedUntilTheSessionEnded) {
    DictationFixture f;
    CloudService cloud(f);
    f.set_mode(SpeechTranscriptionMode::GroqApi);
    ASSERT_OK(set_secret("speech", "groq_api_key", "sk-groq"));
    cloud.service.hold();

    record_exactly(f, 0.5);
    EXPECT_EQ(f.call("start_speech"), rejected("already recording"));
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    ASSERT_TRUE(eventually([&] { return cloud.service.uploads().size() == 1; }));
    EXPECT_TRUE(f.finishing());
    EXPECT_FALSE(f.recording()) << "the microphone closes at the stop";
    EXPECT_EQ(f.call("start_speech"), rejected("already recording"));

    // The recording waits for the service in a file of the user's alone.
    auto files = f.temporary_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("halvo_transcription_") && name.ends_with(".wav")) << name;
    EXPECT_EQ(name.size(), std::strlen("halvo_transcription_") + 36 + 4) << name;
    struct stat info{};
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    cloud.service.release();
    auto events = f.events->wait_for_ended();
    EXPECT_EQ(events, (std::vector<RecordedEvent>{speech_event("speech_partial", "hello"),
                                                  speech_event("speech_final", "hello"), speech_ended()}));
    EXPECT_EQ(f.call("start_speech"), resolved("null"));
    f.wait_until_recording();
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    f.events->wait_for_ended(2);
}

// Slices of 3 s over 8 s of speech: each partial is one slice's text, the final all of them.
TEST(LiveDictation, LocalSlicesArriveWhileRecording) {
    DictationFixture f;
    f.install_model(g_mic->model);
    g_mic->microphone->play(g_mic->speech_8s);
    EXPECT_EQ(f.call("start_speech"), resolved("null"));
    f.wait_until_recording();
    // Two slices have been sent before the stop.
    ASSERT_TRUE(eventually([&] { return f.events->events().size() >= 2; }));
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    auto events = f.events->wait_for_ended();
    ASSERT_GE(events.size(), 4u);
    ASSERT_EQ(events[events.size() - 2].name, "speech_final");
    ASSERT_EQ(events.back(), speech_ended());
    std::string joined;
    for (size_t i = 0; i + 2 < events.size(); ++i) {
        ASSERT_EQ(events[i].name, "speech_partial");
        const std::string text = text_of(events[i]);
        // The generated model writes one segment of at most 8 tokens per slice; a partial that
        // repeated earlier slices would be longer.
        EXPECT_LE(word_count(text), 8u) << text;
        joined += (joined.empty() ? "" : " ") + text;
    }
    EXPECT_EQ(text_of(events[events.size() - 2]), joined);
}

struct WavHeader {
    std::string riff, wave, fmt, data;
    uint32_t riff_size, fmt_size, sample_rate, byte_rate, data_size;
    uint16_t format, channels, block_align, bits;
};

WavHeader read_wav_header(const std::string& bytes) {
    WavHeader h{};
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
    h.riff = bytes.substr(0, 4);
    h.riff_size = u32(4);
    h.wave = bytes.substr(8, 4);
    h.fmt = bytes.substr(12, 4);
    h.fmt_size = u32(16);
    h.format = u16(20);
    h.channels = u16(22);
    h.sample_rate = u32(24);
    h.byte_rate = u32(28);
    h.block_align = u16(32);
    h.bits = u16(34);
    h.data = bytes.substr(36, 4);
    h.data_size = u32(40);
    return h;
}

// One WAV of the whole recording goes to the service, and the temporary file is gone after a
// success and after a refusal alike.
TEST(LiveDictation, CloudUploadsTheRecordingOnce) {
    DictationFixture f;
    CloudService cloud(f);
    f.set_mode(SpeechTranscriptionMode::GroqApi);
    ASSERT_OK(set_secret("speech", "groq_api_key", "sk-groq"));
    // The microphone gives exactly 1.5 s of audio, then nothing for a while: the stop comes in
    // that pause, so the recording is those 1.5 s (and at most one device period more).
    const double recorded = 1.5;
    cloud.service.answer(200, "{\"text\":\"the quick brown fox \"}");
    record_exactly(f, recorded);
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    auto events = f.events->wait_for_ended();
    EXPECT_EQ(events, (std::vector<RecordedEvent>{speech_event("speech_partial", "the quick brown fox"),
                                                  speech_event("speech_final", "the quick brown fox"), speech_ended()}));

    auto uploads = cloud.service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].authorization, "Bearer sk-groq");
    ASSERT_EQ(uploads[0].parts.size(), 3u);
    const auto& file = uploads[0].parts[2];
    EXPECT_EQ(file.content_type, "audio/wav");
    ASSERT_GE(file.content.size(), 44u);
    const WavHeader h = read_wav_header(file.content);
    EXPECT_EQ(h.riff, "RIFF");
    EXPECT_EQ(h.riff_size, file.content.size() - 8);
    EXPECT_EQ(h.wave, "WAVE");
    EXPECT_EQ(h.fmt, "fmt ");
    EXPECT_EQ(h.fmt_size, 16u);
    EXPECT_EQ(h.format, 1);
    EXPECT_EQ(h.channels, 1);
    EXPECT_EQ(h.sample_rate, 16000u);
    EXPECT_EQ(h.byte_rate, 32000u);
    EXPECT_EQ(h.block_align, 2);
    EXPECT_EQ(h.bits, 16);
    EXPECT_EQ(h.data, "data");
    EXPECT_EQ(h.data_size, file.content.size() - 44);
    const double seconds = h.data_size / 32000.0;
    EXPECT_NEAR(seconds, recorded, 0.1) << "the upload holds the recording, no more and no less (within a tick)";
    EXPECT_TRUE(f.temporary_files().empty());

    f.events->clear();
    cloud.service.answer(401, "{\"error\":\"bad key\"}");
    record_exactly(f, 0.5);
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    events = f.events->wait_for_ended();
    ASSERT_EQ(names(events), (std::vector<std::string>{"speech_error", "speech_ended"}));
    EXPECT_EQ(text_of(events[0]).rfind("Groq transcription failed (401", 0), 0u) << events[0].payload;
    EXPECT_EQ(cloud.service.uploads().size(), 2u);
    EXPECT_TRUE(f.temporary_files().empty());
}

// A stop that comes while the model is still loading ends the session with `speech_ended` alone:
// the microphone is never opened. The model file is a FIFO, so the load waits for the test.
TEST(LiveDictation, StopBeforeTheMicrophoneOpens) {
    DictationFixture f;
    std::filesystem::create_directories(f.models());
    const auto model = f.models() / "ggml-base.en.bin";
    ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
    const size_t opens_before = g_mic->microphone->opens();

    EXPECT_EQ(f.call("start_speech"), resolved("null"));
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    EXPECT_TRUE(f.finishing());
    EXPECT_EQ(f.call("start_speech"), rejected("already recording"));
    std::thread loader([&] { write_file(model, read_file(g_mic->model)); });
    auto events = f.events->wait_for_ended();
    loader.join();
    EXPECT_EQ(events, std::vector<RecordedEvent>{speech_ended()});
    EXPECT_EQ(g_mic->microphone->opens(), opens_before);
    EXPECT_FALSE(f.finishing());
    EXPECT_FALSE(*f.speech->running);
}

// Whatever escapes the dictation thread ends its session like any failure.
TEST(LiveDictation, FailureInsideTheThreadEndsTheSession) {
    DictationFixture f;
    CloudService cloud(f);
    f.set_mode(SpeechTranscriptionMode::OpenaiApi);
    ASSERT_OK(set_secret("speech", "openai_api_key", "sk-openai"));
    f.events->throw_once_on("speech_partial");
    record_exactly(f, 0.5);
    EXPECT_EQ(f.call("stop_speech"), resolved("null"));
    auto events = f.events->wait_for_ended();
    EXPECT_EQ(events, (std::vector<RecordedEvent>{speech_event("speech_error", "the window went away"), speech_ended()}));
    EXPECT_FALSE(f.finishing());
    EXPECT_TRUE(f.temporary_files().empty());
    EXPECT_EQ(f.call("start_speech"), resolved("null"));
}

}  // namespace
}  // namespace halvo::testing
