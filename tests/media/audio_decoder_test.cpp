/*
 * Checks audio decoding against files made once with outside tools from one spoken sentence.
 * decode_audio_file is compared with the file's own samples or with ffmpeg's output, and
 * decode_ogg_opus_file and decode_with_ffmpeg are also called directly. decode_audio_16k_mono,
 * which converts while decoding, must match a conversion of the finished recording. Further tests
 * cover the length limit and the error messages.
 */
#include "media/audio_decoder.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "media/audio_samples.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::ffmpeg_convert;
using testing::opus_encode;
using testing::speak_to_wav;

// One set of files, made once: the same spoken sentence in every container.
class AudioDecoderTest : public ::testing::Test {
protected:
    // Order matters here: voice.oga is encoded from mono16k.wav, stereo.ogg and three.ogg from
    // their own WAV files, and the spoken length is taken from mono16k.raw, so each source must be
    // written first.
    static void SetUpTestSuite() {
        dir = std::make_unique<testing::TempDir>();
        const auto& d = *dir;
        auto spoken = speak_to_wav(d / "spoken.wav", "Audio decoding test, one two three.");
        ffmpeg_convert(spoken, d / "mono16k.wav", "-ar 16000 -ac 1 -c:a pcm_s16le");
        // The same samples as mono16k.wav but without a header, so the file can serve as plain
        // reference data and its size gives the length.
        ffmpeg_convert(spoken, d / "mono16k.raw", "-ar 16000 -ac 1 -f s16le");
        ffmpeg_convert(spoken, d / "stereo.mp3", "-ar 44100 -ac 2 -c:a libmp3lame");
        ffmpeg_convert(spoken, d / "speech.m4a", "-ar 44100 -ac 1 -c:a aac");
        ffmpeg_convert(spoken, d / "speech.flac", "-c:a flac");
        ffmpeg_convert(spoken, d / "vorbis.ogg", "-ar 44100 -ac 2 -c:a libvorbis");
        auto stereo48 = ffmpeg_convert(spoken, d / "stereo48.wav", "-ar 48000 -ac 2");
        opus_encode(d / "mono16k.wav", d / "voice.oga");
        opus_encode(stereo48, d / "stereo.ogg");
        auto three = ffmpeg_convert(spoken, d / "three.wav", "-ar 48000 -ac 3");
        opus_encode(three, d / "three.ogg");
        // One second of black picture with no sound, for the case of a valid container that has no
        // audio track.
        testing::run_tool("ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=black:s=32x32:d=1 -c:v mpeg4 " +
                          testing::shell_quote((d / "video.mp4").string()));
        // Ours reads ".oga"; FFmpeg reads the same bytes as ".opus".
        for (const char* name : {"bomb1.oga", "bomb1.opus"}) testing::write_opus_bomb(d / name, 1);
        // The last argument sets the decoded length: files made with 1 fit a limit of one minute,
        // those made with 3 exceed even 90 seconds.
        for (const char* name : {"bomb3.oga", "bomb3.opus"}) testing::write_opus_bomb(d / name, 3);
        // Plain text under an audio name, so that only the content can give it away.
        testing::write_file(d / "notes.mp3", "These are notes, not audio.\nA second line of plain text.\n");
        // Bytes divided by 2 per sample and 16000 samples per second; 96000 bytes would be 3
        // seconds.
        spoken_seconds = double(std::filesystem::file_size(d / "mono16k.raw")) / 2 / 16000;
    }
    static void TearDownTestSuite() { dir.reset(); }

    // Static because the suite's set-up runs without a test object and the tests share the files.
    // The pointer lets the directory go at the end of the suite instead of at program exit.
    static std::unique_ptr<testing::TempDir> dir;
    static double spoken_seconds;
};
std::unique_ptr<testing::TempDir> AudioDecoderTest::dir;
double AudioDecoderTest::spoken_seconds = 0;

TEST_F(AudioDecoderTest, DecodesEveryContainerAtItsOwnRateAndChannels) {
    struct Case {
        const char* file;
        uint32_t rate;
        uint16_t channels;
    };
    // Opus decodes at 48000 Hz here even though voice.oga was encoded from a 16000 Hz file.
    // speech.flac was converted without a rate option and so keeps the rate of the spoken file.
    // three.ogg is refused by the Opus attempt, yet decodes here.
    const Case cases[] = {
        {"mono16k.wav", 16000, 1}, {"stereo.mp3", 44100, 2}, {"speech.m4a", 44100, 1}, {"speech.flac", 22050, 1},
        {"vorbis.ogg", 44100, 2},  {"voice.oga", 48000, 1},  {"stereo.ogg", 48000, 2}, {"three.ogg", 48000, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_OK_AND_ASSIGN(auto audio, decode_audio_file(*dir / c.file));
        EXPECT_EQ(audio.sample_rate, c.rate);
        EXPECT_EQ(audio.channels, c.channels);
        // Samples are interleaved, so the total must be a whole number of frames. The check also
        // has to come before the division into seconds below.
        ASSERT_EQ(audio.samples.size() % c.channels, 0u);
        // Encoders add some padding (Opus's pre-skip is kept), never a second.
        double seconds = double(audio.samples.size()) / c.channels / c.rate;
        EXPECT_NEAR(seconds, spoken_seconds, 0.2);
        float peak = 0;
        for (float s : audio.samples) peak = std::max(peak, std::fabs(s));
        EXPECT_GT(peak, 0.05f) << "speech, not silence";
        // Lossy codecs can overshoot full scale a little, so the bound lies above 1.0.
        EXPECT_LE(peak, 1.5f);
    }
}

TEST_F(AudioDecoderTest, PcmWavSamplesAreTheFileSamplesScaled) {
    ASSERT_OK_AND_ASSIGN(auto audio, decode_audio_file(*dir / "mono16k.wav"));
    const std::string raw = testing::read_file(*dir / "mono16k.raw");
    ASSERT_EQ(audio.samples.size(), raw.size() / 2);
    for (size_t i = 0; i < audio.samples.size(); ++i) {
        int16_t pcm;
        // Copying the two bytes avoids reading an int16_t from a text buffer through a cast
        // pointer.
        std::memcpy(&pcm, raw.data() + 2 * i, 2);
        // Dividing by a power of two is exact in float, so equality can be asked for: 16384 gives
        // 0.5 and -32768 gives -1.0.
        ASSERT_EQ(audio.samples[i], float(pcm) / 32768.0f) << "sample " << i;
    }
}

TEST_F(AudioDecoderTest, CompressedFilesGiveFfmpegsOwnFloats) {
    // ffmpeg's command line decodes with the same libraries; its 32-bit float output is the
    // reference, bit for bit, for every frame of the file.
    for (const char* file : {"stereo.mp3", "speech.m4a", "speech.flac", "vorbis.ogg", "stereo48.wav"}) {
        SCOPED_TRACE(file);
        const auto raw = *dir / (std::string(file) + ".f32");
        // No rate or channel option is given, so ffmpeg keeps the file's own and its output can be
        // compared directly.
        testing::run_tool("ffmpeg -nostdin -y -loglevel error -i " + testing::shell_quote((*dir / file).string()) +
                          " -f f32le -c:a pcm_f32le " + testing::shell_quote(raw.string()));
        const std::string want = testing::read_file(raw);
        ASSERT_OK_AND_ASSIGN(auto audio, decode_audio_file(*dir / file));
        // The sizes must agree first, or the memcmp below could read past the shorter buffer.
        ASSERT_EQ(audio.samples.size() * sizeof(float), want.size());
        EXPECT_EQ(std::memcmp(audio.samples.data(), want.data(), want.size()), 0);
    }
}

TEST_F(AudioDecoderTest, OpusAttemptTakesOnlyOneOrTwoChannelOpus) {
    ASSERT_OK_AND_ASSIGN(auto voice, decode_ogg_opus_file(*dir / "voice.oga"));
    EXPECT_EQ(voice.sample_rate, 48000u);
    EXPECT_EQ(voice.channels, 1);
    struct Case {
        const char* file;
        const char* error;
    };
    // The first two are proper Ogg files turned down for their codec or channel count; the text
    // file yields no packet, and the missing one fails on opening.
    const Case refused[] = {
        {"vorbis.ogg", "not an Opus stream: no OpusHead"},
        {"three.ogg", "unsupported Opus channel count 3"},
        {"notes.mp3", "not an Opus stream: no packet"},
        {"missing.oga", "cannot open file: No such file or directory"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file);
        auto result = decode_ogg_opus_file(*dir / c.file);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.error);
    }
}

TEST_F(AudioDecoderTest, OpusDecoderAndFfmpegAgreeOnAVoiceNote) {
    ASSERT_OK_AND_ASSIGN(auto ours, decode_ogg_opus_file(*dir / "voice.oga"));
    ASSERT_OK_AND_ASSIGN(auto general, decode_with_ffmpeg(*dir / "voice.oga"));
    EXPECT_EQ(general.sample_rate, 48000u);
    // FFmpeg drops the pre-skip that the Opus attempt keeps.
    EXPECT_GE(ours.samples.size(), general.samples.size());
    // The file is mono, so samples are frames: 48000 * 0.05 allows a difference of 2400 samples,
    // or 50 ms.
    EXPECT_NEAR(double(ours.samples.size()), double(general.samples.size()), 48000 * 0.05);
}

// Two bytes make 120 ms: a few kilobytes would decode to hours. Both decoders stop at the length
// limit while decoding, and the Opus attempt's stop is not retried with FFmpeg.
TEST_F(AudioDecoderTest, TheLengthLimitStopsADecompressionBombWhileDecoding) {
    struct Case {
        const char* file;
        std::chrono::seconds limit;
        const char* error;  // empty: decoded
    };
    // A limit of whole minutes is named in minutes and others in seconds, so 60 s reads as
    // "1-minute" and 90 s as "90-second". The stereo.mp3 rows show that an ordinary recording is
    // held to the limit as well, and passes when it fits.
    const Case cases[] = {
        {"bomb3.oga", std::chrono::minutes(1), "audio is longer than the 1-minute limit"},
        {"bomb3.opus", std::chrono::minutes(1), "audio is longer than the 1-minute limit"},
        {"bomb3.oga", std::chrono::seconds(90), "audio is longer than the 90-second limit"},
        {"bomb1.oga", std::chrono::minutes(1), ""},
        {"bomb1.opus", std::chrono::minutes(1), ""},
        {"stereo.mp3", std::chrono::seconds(1), "audio is longer than the 1-second limit"},
        {"stereo.mp3", std::chrono::seconds(4), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " within " << c.limit.count() << " s");
        auto whole = decode_audio_file(*dir / c.file, c.limit);
        // Both entry points must stop at the same limit with the same message.
        auto speech = decode_audio_16k_mono(*dir / c.file, c.limit);
        if (*c.error) {
            ASSERT_FALSE(whole.ok());
            EXPECT_EQ(whole.error().message(), c.error);
            ASSERT_FALSE(speech.ok());
            EXPECT_EQ(speech.error().message(), c.error);
            // There is no decoded value to look at after a refusal.
            continue;
        }
        ASSERT_TRUE(whole.ok()) << whole.error().to_string();
        ASSERT_TRUE(speech.ok()) << speech.error().to_string();
        const double seconds = double(whole->samples.size()) / whole->channels / whole->sample_rate;
        EXPECT_LE(seconds, double(c.limit.count()));
        // Conversion may shift the length only slightly: 0.01 s is 160 samples at 16 kHz.
        EXPECT_NEAR(double(speech->size()) / 16000, seconds, 0.01);
    }
    EXPECT_EQ(k_max_audio_duration, std::chrono::hours(4));
    // Called directly, the Opus attempt gives the same message, so the limit is enforced there and
    // not only by the caller.
    EXPECT_EQ(decode_ogg_opus_file(*dir / "bomb3.oga", std::chrono::minutes(1)).error().message(),
              "audio is longer than the 1-minute limit");
}

// The speech engines' samples, made while decoding, are those of the whole recording converted
// at once, bit for bit.
TEST_F(AudioDecoderTest, SixteenKilohertzMonoWhileDecodingIsTheWholeRecordingConverted) {
    for (const char* file : {"mono16k.wav", "stereo.mp3", "speech.m4a", "speech.flac", "vorbis.ogg", "voice.oga",
                             "stereo.ogg", "three.ogg", "stereo48.wav", "bomb1.oga"}) {
        SCOPED_TRACE(file);
        ASSERT_OK_AND_ASSIGN(auto audio, decode_audio_file(*dir / file));
        // The reference needs the whole recording in memory at its own rate and channel count, and
        // is converted only afterwards.
        const auto want = resample_to_16k_mono(audio.samples, audio.sample_rate, audio.channels);
        ASSERT_OK_AND_ASSIGN(auto got, decode_audio_16k_mono(*dir / file));
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    }
}

TEST_F(AudioDecoderTest, FailuresNameTheirStep) {
    struct Case {
        const char* file;
        const char* prefix;
    };
    const Case cases[] = {
        {"video.mp4", "no audio tracks found"},
        {"notes.mp3", "unsupported format: "},
        {"missing.wav", "cannot open file: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto result = decode_audio_file(*dir / c.file);
        ASSERT_FALSE(result.ok());
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" test. It leaves room for details after "unsupported format: ".
        EXPECT_EQ(result.error().message().rfind(c.prefix, 0), 0u) << result.error().message();
    }
}

}  // namespace
}  // namespace halvo
