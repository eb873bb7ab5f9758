/*
 * Runs the speech engine on a small generated model and checks load errors, repeatable text, the
 * cutting into blocks and the progress events. The suite builds one model folder and one decoded
 * recording, which the tests share and do not change. Some tests load a context and run it on
 * samples directly, others go through the chunked call, which loads by folder and id. Expected
 * text comes from the engine itself, because the generated model's words mean nothing; the last
 * test alone looks for spoken words and needs a real model.
 */
#include "speech/whisper_engine.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "core/text_trim.h"
#include "media/audio_decoder.h"
#include "speech/speech_models.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"
#include "support/test_whisper_model.h"

namespace halvo {
namespace {

using testing::RecordedEvent;

// One data folder whose "base.en" file is the generated model.
class WhisperEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        data = std::make_unique<testing::TempDir>();
        std::filesystem::create_directories(data->path() / "models");
        testing::write_test_whisper_model(speech_model_path(data->path(), "base.en"));
        // Six seconds of speech are decoded once here; tests that need longer input repeat these
        // samples.
        auto wav = testing::speech_wav_16k(data->path(), "speech", 6);
        speech = MUST(decode_audio_file(wav)).samples;
    }
    // Drops the folder when the suite ends, not as late as the destruction of static objects.
    static void TearDownTestSuite() { data.reset(); }

    static std::unique_ptr<testing::TempDir> data;
    static std::vector<float> speech;
};
std::unique_ptr<testing::TempDir> WhisperEngineTest::data;
std::vector<float> WhisperEngineTest::speech;

TEST_F(WhisperEngineTest, TheGeneratedModelLoadsAndTranscribesTheSameTextTwice) {
    ASSERT_OK_AND_ASSIGN(auto context, load_whisper_model(data->path(), "base.en"));
    // Both runs use the same context, so text or state left over from the first run would show as
    // a difference in the second.
    ASSERT_OK_AND_ASSIGN(auto first, run_whisper(context, speech));
    ASSERT_OK_AND_ASSIGN(auto second, run_whisper(context, speech));
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first.empty());
    // Segments must be joined without doubled spaces, and the check below wants no white space at
    // either end.
    EXPECT_EQ(first.find("  "), std::string::npos) << first;
    EXPECT_EQ(first, std::string(trim_white_space(first)));
}

TEST_F(WhisperEngineTest, LoadFailuresSayWhy) {
    testing::TempDir empty;
    testing::TempDir zeros;
    // The file exists but holds two million zero bytes, so the lookup succeeds and the model
    // loader is what refuses it.
    testing::write_file(speech_model_path(zeros.path(), "tiny.en"), std::string(2'000'000, '\0'));
    testing::TempDir odd;
    // The byte 0xff never occurs in valid UTF-8. The file is really there, so the expected error
    // is about the path and not about a missing model.
    const auto odd_dir = odd.path() / "data-\xff";
    testing::write_file(speech_model_path(odd_dir, "base.en"), "x");
    struct Case {
        std::filesystem::path dir;
        const char* id;
        std::string error;
    };
    // The id "nonsense" is looked up as base.en, which is why its error names ggml-base.en.bin.
    const Case cases[] = {
        {empty.path(), "small.en", "model not found at " + (empty.path() / "models/ggml-small.en.bin").string()},
        {empty.path(), "nonsense", "model not found at " + (empty.path() / "models/ggml-base.en.bin").string()},
        {zeros.path(), "tiny.en", "failed to load whisper model: Failed to create a new whisper context."},
        {odd_dir, "base.en", "invalid model path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto loaded = load_whisper_model(c.dir, c.id);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message(), c.error);
    }
}

TEST_F(WhisperEngineTest, ChunkedProgressFollowsTheBlocks) {
    struct Case {
        const char* name;
        size_t samples;
        std::vector<int> percents;
    };
    // The percentages fit 20 + 80 * done / blocks, rounded down: three blocks give 46, 73 and 100.
    // 480001 samples count as two blocks, so the first reports 60; the second holds one sample, is
    // skipped and reports nothing, so 100 is never sent.
    const Case cases[] = {
        {"nothing", 0, {}},
        {"too short for a block", 1599, {}},
        {"one minimal block", 1600, {100}},
        {"a one-sample second block is skipped", 480001, {60}},
        {"three blocks", 3 * 480000, {46, 73, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestApp app;
        std::vector<float> samples(c.samples);
        // Repeats the recording from its start until the wanted length is filled.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = speech[i % speech.size()];
        ASSERT_OK_AND_ASSIGN(auto text, transcribe_samples_chunked(app.app.get(), samples, data->path(), "base.en"));
        if (c.samples < k_whisper_min_block_samples) {
            EXPECT_EQ(text, "");
        }
        std::vector<RecordedEvent> want;
        for (int p : c.percents)
            want.push_back({"transcribe_progress", "{\"percent\":" + std::to_string(p) + ",\"stage\":\"transcribing\"}"});
        // Compares the whole event list, so an extra, missing or reordered event fails too.
        EXPECT_EQ(app.emitter->events(), want);
    }
}

TEST_F(WhisperEngineTest, BlocksAreJoinedBySingleSpacesAndNoHandleSendsNothing) {
    std::vector<float> two_blocks(2 * k_whisper_block_samples);
    for (size_t i = 0; i < two_blocks.size(); ++i) two_blocks[i] = speech[i % speech.size()];
    ASSERT_OK_AND_ASSIGN(auto context, load_whisper_model(data->path(), "base.en"));
    // Each half is transcribed alone on one context, to learn what the chunked call must produce
    // for that block.
    ASSERT_OK_AND_ASSIGN(auto first, run_whisper(context, std::span(two_blocks).first(k_whisper_block_samples)));
    ASSERT_OK_AND_ASSIGN(auto second, run_whisper(context, std::span(two_blocks).last(k_whisper_block_samples)));
    ASSERT_OK_AND_ASSIGN(auto joined, transcribe_samples_chunked(nullptr, two_blocks, data->path(), "base.en"));
    std::string want = first;
    // A block without text must not leave a stray space, so the separator is added just when both
    // sides have words.
    if (!want.empty() && !second.empty()) want += ' ';
    want += second;
    EXPECT_EQ(joined, want);
}

TEST_F(WhisperEngineTest, ChunkedTranscriptionFailsOnlyOnLoading) {
    testing::TempDir empty;
    // The samples are good and the folder has no model, so the error can come from loading alone.
    auto result = transcribe_samples_chunked(nullptr, speech, empty.path(), "base.en");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "model not found at " + (empty.path() / "models/ggml-base.en.bin").string());
}

// A real model (HALVO_TEST_WHISPER_MODEL, a ggml .en file) hears the spoken words.
TEST_F(WhisperEngineTest, RealModelHearsTheSentence) {
    const char* model = std::getenv("HALVO_TEST_WHISPER_MODEL");
    if (!model || !*model) GTEST_SKIP() << "set HALVO_TEST_WHISPER_MODEL to a real model file";
    testing::TempDir real;
    std::filesystem::create_directories(real.path() / "models");
    // The file is copied under the name for "base.en", so the engine finds it by that id whatever
    // the file was called.
    std::filesystem::copy_file(model, speech_model_path(real.path(), "base.en"));
    ASSERT_OK_AND_ASSIGN(auto text, transcribe_samples_chunked(nullptr, speech, real.path(), "base.en"));
    EXPECT_NE(text.find("brown fox"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvo
