// transcribe_file as the page calls it, in local mode with the generated model and in the cloud
// modes against a fake service.
#include "speech/file_transcription.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "http/local_server.h"
#include "media/audio_decoder.h"
#include "media/audio_samples.h"
#include "speech/fake_transcription_service.h"
#include "speech/speech_fixture.h"
#include "speech/speech_models.h"
#include "speech/whisper_engine.h"
#include "support/audio_fixtures.h"
#include "support/test_whisper_model.h"

namespace halvo::testing {
namespace {

// Calls the transcribe_file command and compares its answer, its progress events and, in the cloud
// modes, what reached a fake service. The media files and the generated model are made once for
// the suite, and each test gets its own fixture with a copy of the model. Local mode decodes,
// resamples and transcribes with progress events, while the cloud modes upload the file as it is
// and send none. The mode is set through the fixture before the command is called.
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

std::string progress(int percent, const char* stage) {
    return "{\"percent\":" + std::to_string(percent) + ",\"stage\":\"" + stage + "\"}";
}

// Checks each event's name along the way, so a stray event of another kind fails the test as well.
std::vector<std::string> payloads(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        EXPECT_EQ(e.name, "transcribe_progress");
        out.push_back(e.payload);
    }
    return out;
}

class FileTranscriptionTest : public ::testing::Test {
protected:
    // Speech synthesis and conversion are slow, so they run once. Tests must leave these shared
    // files unchanged.
    static void SetUpTestSuite() {
        media = std::make_unique<TempDir>();
        model = media->path() / "model.bin";
        write_test_whisper_model(model);
        speech = speech_wav_16k(media->path(), "speech", 5);
        auto spoken = speak_to_wav(media->path() / "short.spoken.wav", "Hi.");
        // Stereo at 44100 Hz, so that local mode really has to mix down and resample.
        ffmpeg_convert(spoken, media->path() / "speech.mp3", "-ar 44100 -ac 2 -c:a libmp3lame");
        // Keeps 0.05 seconds, which is 800 samples at 16 kHz and too little to transcribe.
        ffmpeg_convert(speech, media->path() / "tiny.wav", "-t 0.05");
        // One second of black picture with no sound track: the file decodes as media but has
        // nothing to transcribe.
        run_tool("ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=black:s=32x32:d=1 -c:v mpeg4 " +
                 shell_quote((media->path() / "video.mp4").string()));
        // The name promises audio, so the content has to be what gets it refused.
        write_file(media->path() / "notes.mp3", "Plain text, not audio at all.\n");
    }
    static void TearDownTestSuite() { media.reset(); }

    FileTranscriptionTest() {
        std::filesystem::create_directories(f.models());
        // A copy for each test, because one of them deletes its model.
        std::filesystem::copy_file(model, f.models() / "ggml-base.en.bin");
    }
    Answer transcribe(const std::filesystem::path& path) {
        // Building the arguments as JSON escapes whatever characters the path holds.
        return f.call("transcribe_file", nlohmann::json{{"filePath", path.string()}}.dump());
    }

    static std::unique_ptr<TempDir> media;
    static std::filesystem::path model;
    static std::filesystem::path speech;
    SpeechFixture f;
};
std::unique_ptr<TempDir> FileTranscriptionTest::media;
std::filesystem::path FileTranscriptionTest::model;
std::filesystem::path FileTranscriptionTest::speech;

TEST_F(FileTranscriptionTest, LocalModeTranscribesWithProgress) {
    // Works out the expected text by the same steps the command takes, so the test does not depend
    // on which words the generated model produces.
    auto audio = MUST(decode_audio_file(media->path() / "speech.mp3"));
    auto samples = resample_to_16k_mono(audio.samples, audio.sample_rate, audio.channels);
    ASSERT_OK_AND_ASSIGN(auto want, transcribe_samples_chunked(nullptr, samples, f.dir.path(), "base.en"));
    // Without this, two empty texts would compare equal and prove nothing.
    ASSERT_FALSE(want.empty());

    EXPECT_EQ(transcribe(media->path() / "speech.mp3"), resolved(json_text(want)));
    // The full list is compared, so order and count matter too. This clip gives a single
    // transcribing event, already at 100.
    EXPECT_EQ(payloads(f.t.emitter->events()),
              (std::vector<std::string>{progress(10, "resampling"), progress(20, "loading model"),
                                        progress(100, "transcribing"), progress(100, "done")}));

    // The bridge's calls carry no handle and send nothing.
    f.t.emitter->clear();
    ASSERT_OK_AND_ASSIGN(auto quiet, transcribe_file_worker(nullptr, *f.state, media->path() / "speech.mp3"));
    EXPECT_EQ(quiet, want);
    EXPECT_TRUE(f.t.emitter->events().empty());
}

TEST_F(FileTranscriptionTest, TooShortToTranscribeGivesEmptyText) {
    EXPECT_EQ(transcribe(media->path() / "tiny.wav"), resolved("\"\""));
    // The model is still loaded, but no transcribing event is sent, and the answer is an empty
    // JSON string, not an error.
    EXPECT_EQ(payloads(f.t.emitter->events()),
              (std::vector<std::string>{progress(10, "resampling"), progress(20, "loading model"), progress(100, "done")}));
}

TEST_F(FileTranscriptionTest, LocalFailures) {
    const std::string advice =
        ". Local transcription currently supports files decodable by the bundled media stack. If this file format "
        "is unsupported, switch transcription mode to OpenAI or Groq in Settings.";
    Answer text_as_mp3 = transcribe(media->path() / "notes.mp3");
    EXPECT_EQ(text_as_mp3.kind, Answer::Kind::Reject);
    // Only the start and the end are fixed; the decoder's own detail between them may vary. The
    // advice is added to this failure but not to the two below.
    EXPECT_EQ(text_as_mp3.text.rfind("unsupported format: ", 0), 0u) << text_as_mp3.text;
    EXPECT_TRUE(text_as_mp3.text.ends_with(advice)) << text_as_mp3.text;

    EXPECT_EQ(transcribe(media->path() / "video.mp4"), rejected("no audio tracks found"));

    // Comes last, since the model must be present for the earlier failures. The speech file is
    // good, so only the missing model can be the cause.
    std::filesystem::remove(f.models() / "ggml-base.en.bin");
    EXPECT_EQ(transcribe(speech), rejected("model not found at " + (f.models() / "ggml-base.en.bin").string()));
}

TEST_F(FileTranscriptionTest, CloudModesUploadTheFileItself) {
    LocalServer server;
    FakeTranscriptionService service(server.server());
    f.env.set("HALVO_OPENAI_TRANSCRIPTION_BASE_URL", server.base_url());
    f.env.set("HALVO_GROQ_TRANSCRIPTION_BASE_URL", server.base_url());
    // Only the OpenAI key is stored, so Groq mode must fail and must not fall back to the other
    // service.
    ASSERT_OK(set_secret("speech", "openai_api_key", "sk-openai"));

    f.set_mode(SpeechTranscriptionMode::GroqApi);
    EXPECT_EQ(transcribe(media->path() / "speech.mp3"), rejected("No Groq transcription API key is stored."));
    EXPECT_TRUE(service.uploads().empty());

    f.set_mode(SpeechTranscriptionMode::OpenaiApi);
    service.answer(200, "{\"text\":\"from the service\"}");
    EXPECT_EQ(transcribe(media->path() / "speech.mp3"), resolved("\"from the service\""));
    ASSERT_EQ(service.uploads().size(), 1u);
    // Part 2 is the file, after the model and the response format. It must equal the MP3 byte for
    // byte, with no decoding on the way.
    EXPECT_EQ(service.uploads()[0].parts.at(2).content, read_file(media->path() / "speech.mp3"));
    EXPECT_TRUE(f.t.emitter->events().empty()) << "no progress in cloud modes";
}

// A page names the file, so only a regular audio file may be read, and in a cloud mode only one
// with an audio or video extension, of at most 100 MiB, is uploaded.
TEST_F(FileTranscriptionTest, RefusedPaths) {
    LocalServer server;
    FakeTranscriptionService service(server.server());
    f.env.set("HALVO_OPENAI_TRANSCRIPTION_BASE_URL", server.base_url());
    // With a key stored, a refusal in cloud mode can come only from the path checks.
    ASSERT_OK(set_secret("speech", "openai_api_key", "sk-openai"));
    // The name has an audio extension, so the file type has to give it away. Nothing ever writes
    // to this pipe, and an ordinary open for reading would block the test.
    const auto fifo = f.dir / "voice.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(f.dir / "keys.json", "{\"secret\":true}");
    const auto big = f.dir / "big.wav";
    write_file(big, "");
    // Grows the empty file to one byte over the limit without writing that much data.
    std::filesystem::resize_file(big, k_max_cloud_upload_bytes + 1);

    struct Case {
        SpeechTranscriptionMode mode;
        std::string path;
        std::string error;
    };
    // The pipe is tried in both modes because the regular file check applies to both. A folder and
    // a missing file get the same error as the pipe, while a relative path has its own. The
    // extension and size limits are tried in cloud mode.
    const Case cases[] = {
        {SpeechTranscriptionMode::LocalWhisper, fifo.string(), "not a regular file: " + fifo.string()},
        {SpeechTranscriptionMode::OpenaiApi, fifo.string(), "not a regular file: " + fifo.string()},
        {SpeechTranscriptionMode::LocalWhisper, f.dir.path().string(), "not a regular file: " + f.dir.path().string()},
        {SpeechTranscriptionMode::LocalWhisper, (f.dir / "missing.wav").string(),
         "not a regular file: " + (f.dir / "missing.wav").string()},
        {SpeechTranscriptionMode::LocalWhisper, "speech.wav", "not an absolute path: speech.wav"},
        {SpeechTranscriptionMode::OpenaiApi, (f.dir / "keys.json").string(),
         "cannot upload this file type for transcription: " + (f.dir / "keys.json").string()},
        {SpeechTranscriptionMode::OpenaiApi, big.string(), "file too large to upload for transcription: " + big.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        f.set_mode(c.mode);
        EXPECT_EQ(transcribe(c.path), rejected(c.error));
    }
    // Checked after all cases: no refusal, whatever its reason, came after an upload.
    EXPECT_TRUE(service.uploads().empty());
}

}  // namespace
}  // namespace halvo::testing
