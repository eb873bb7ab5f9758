// Our engine and whisper.cpp's own command-line transcriber, with the same options, give the same
// words for the same 20 s recording and model.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "media/audio_decoder.h"
#include "media/audio_samples.h"
#include "speech/speech_models.h"
#include "speech/whisper_engine.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"
#include "support/test_whisper_model.h"

namespace halvo {
namespace {

// Splits on white space and joins the words with single spaces, so line breaks and leading blanks
// in the tool's text file do not count as differences. Text without words gives "".
std::string normalise_space(const std::string& text) {
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

TEST(WhisperCliMatch, SameTranscriptAsWhisperCli) {
    const char* cli = std::getenv("HALVO_WHISPER_CLI");
    // An unset or empty variable fails the test here; it is not skipped.
    ASSERT_TRUE(cli && *cli) << "HALVO_WHISPER_CLI names the whisper-cli binary";
    testing::TempDir data;
    std::filesystem::create_directories(data.path() / "models");
    // The tool gets this file by its path, while the engine finds the same file from the folder
    // and the id "base.en".
    const auto model = speech_model_path(data.path(), "base.en");
    testing::write_test_whisper_model(model);
    const auto wav = testing::speech_wav_16k(data.path(), "twenty", 20);

    const auto out = data.path() / "cli";
    testing::run_tool(testing::shell_quote(cli) + " -m " + testing::shell_quote(model.string()) + " -f " +
                      testing::shell_quote(wav.string()) + " -t 2 -bs 1 -bo 1 -l en -sns -nfa -ng -otxt -of " +
                      testing::shell_quote(out.string()));
    const std::string theirs = normalise_space(testing::read_file(out.string() + ".txt"));

    ASSERT_OK_AND_ASSIGN(auto audio, decode_audio_file(wav));
    auto samples = resample_to_16k_mono(audio.samples, audio.sample_rate, audio.channels);
    // 20 s at 16000 samples per second are 320000 samples, less than one 480000-sample block, so
    // the chunked call has no block border that could change the words.
    ASSERT_EQ(samples.size(), 20u * 16000u);
    ASSERT_OK_AND_ASSIGN(auto ours, transcribe_samples_chunked(nullptr, samples, data.path(), "base.en"));
    // Without this check, two empty transcripts would pass as a match.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(normalise_space(ours), theirs);
}

}  // namespace
}  // namespace halvo
