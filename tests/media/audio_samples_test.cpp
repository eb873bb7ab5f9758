/*
 * Checks the conversion of float samples to 16 kHz mono and the writing of WAV data.
 * resample_to_16k_mono takes a whole recording, while SpeechResampler takes it in pieces through
 * push and gives the result at finish. Both are held bit for bit to reference_resample, a plain
 * version written out here. encode_wav is checked by reading header fields and samples back from
 * its bytes.
 */
#include "media/audio_samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(ResampleTo16kMono, DownMixesAndInterpolates) {
    struct Case {
        const char* name;
        std::vector<float> in;
        uint32_t rate;
        uint16_t channels;
        std::vector<float> want;
    };
    // In the partial frame row, 0.25 and 0.75 average to 0.5, and the lone 1.0 is still divided by
    // 2. In the 8 kHz row, outputs fall at input positions 0, 0.5, 1, 1.5, 2 and 2.5; the last has
    // no right neighbour, so the value at index 2 is used twice.
    const Case cases[] = {
        {"mono 16 kHz unchanged", {0.1f, -0.2f, 0.3f}, 16000, 1, {0.1f, -0.2f, 0.3f}},
        {"partial last frame divided by all channels", {0.25f, 0.75f, 1.0f}, 16000, 2, {0.5f, 0.5f}},
        {"8 kHz doubles, last index repeated", {0.0f, 1.0f, 0.0f}, 8000, 1, {0, 0.5f, 1, 0.5f, 0, 0}},
        {"no channels count as mono", {0.5f}, 16000, 0, {0.5f}},
        {"empty input", {}, 44100, 2, {}},
        {"a rate of 0 gives nothing", {0.5f, 0.5f}, 0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resample_to_16k_mono(c.in, c.rate, c.channels), c.want);
    }
}

TEST(ResampleTo16kMono, OneSecondOfStereo44100GivesOneSecondAt16k) {
    std::vector<float> stereo(88200);
    for (size_t i = 0; i < stereo.size(); i += 2) {
        stereo[i] = 0.5f;
        stereo[i + 1] = -0.25f;
    }
    // 88200 values are 44100 frames, hence 16000 outputs. Each frame averages (0.5 - 0.25) / 2 =
    // 0.125, and interpolating between equal values keeps that.
    auto mono = resample_to_16k_mono(stereo, 44100, 2);
    ASSERT_EQ(mono.size(), 16000u);
    for (float s : mono) ASSERT_FLOAT_EQ(s, 0.125f);
}

// The conversion as written out step by step: a mono copy first, then interpolation.
std::vector<float> reference_resample(const std::vector<float>& in, uint32_t rate, uint16_t channels) {
    std::vector<float> mono;
    if (channels < 2) {
        mono = in;
    } else {
        for (size_t start = 0; start < in.size(); start += channels) {
            float sum = 0;
            for (size_t i = start; i < std::min(in.size(), start + channels); ++i) sum += in[i];
            // Divides by the full channel count even when the last frame is cut short.
            mono.push_back(sum / float(channels));
        }
    }
    if (rate == 16000) return mono;
    // A rate of 0 must not reach this division; the piecewise test handles that case before
    // calling.
    const double ratio = 16000.0 / double(rate);
    std::vector<float> out;
    // An empty input gives a count of 0, so the mono.size() - 1 below is never computed for it.
    for (uint64_t i = 0; i < uint64_t(std::floor(double(mono.size()) * ratio)); ++i) {
        // The order of operations and the point where double narrows to float are part of the
        // reference: results are compared by their bits, so an algebraically equal formula could
        // fail.
        const double pos = double(i) / ratio;
        const size_t idx = size_t(pos);
        const size_t next = std::min(idx + 1, mono.size() - 1);
        const float frac = float(pos - double(idx));
        out.push_back((1.0f - frac) * mono[idx] + frac * mono[next]);
    }
    return out;
}

TEST(ResampleTo16kMono, LongRecordingsGiveTheSameSamplesAsTheStepByStepConversion) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        size_t samples;
    };
    // Odd lengths leave a partial last frame; 8000 Hz reads past the end and repeats the last value.
    const Case cases[] = {{44100, 2, 88201}, {48000, 2, 96000}, {48000, 3, 144001}, {22050, 1, 22051},
                          {8000, 1, 8001},   {8000, 2, 16001},  {16000, 2, 32001},  {11025, 6, 66155}};
    // A fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> amplitude(-1.0f, 1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.samples);
        std::vector<float> in(c.samples);
        for (float& s : in) s = amplitude(random);
        const auto want = reference_resample(in, c.rate, c.channels);
        const auto got = resample_to_16k_mono(in, c.rate, c.channels);
        ASSERT_EQ(got.size(), want.size());
        // Bit for bit: the speech engine must see what the conversion defines.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        // Passing a temporary vector must give the same result as passing one that is kept.
        EXPECT_EQ(resample_to_16k_mono(std::vector<float>(in), c.rate, c.channels), got);
    }
}

// A decoder hands its output on in pieces of any size, a frame split between two at times: the
// converter fed so gives the step-by-step conversion of the whole recording, bit for bit.
TEST(SpeechResampler, PiecesGiveTheSameSamplesAsTheWholeRecording) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        size_t samples;
    };
    // Short inputs test the ends: one value at 44100 Hz stereo gives floor(0.36) = 0 outputs,
    // while one value at 8000 Hz gives 2, both equal to it. A rate of 0 gives none.
    const Case cases[] = {{44100, 2, 88201}, {48000, 2, 96000}, {48000, 1, 4},    {48000, 3, 144001}, {22050, 1, 22051},
                          {8000, 1, 8001},   {8000, 2, 16001},  {16000, 2, 32001}, {16000, 1, 777},   {11025, 6, 66155},
                          {192000, 1, 24001}, {44100, 2, 1},    {8000, 1, 1},      {44100, 2, 0},     {0, 1, 100}};
    std::mt19937 random(11);
    std::uniform_real_distribution<float> amplitude(-1.0f, 1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.samples);
        std::vector<float> in(c.samples);
        for (float& s : in) s = amplitude(random);
        const auto want = c.rate == 0 ? std::vector<float>{} : reference_resample(in, c.rate, c.channels);
        for (size_t largest : {size_t(1), size_t(7), size_t(5760), size_t(100000)}) {
            SCOPED_TRACE(::testing::Message() << "pieces up to " << largest);
            // Zero is a possible size, so empty pieces are pushed too. Sizes take no account of
            // channels, so frames get split.
            std::uniform_int_distribution<size_t> piece(0, largest);
            SpeechResampler resampler(c.rate, c.channels);
            for (size_t at = 0; at < in.size();) {
                const size_t n = std::min(piece(random), in.size() - at);
                resampler.push(std::span<const float>(in.data() + at, n));
                at += n;
            }
            const auto got = resampler.finish();
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        }
    }
}

TEST(ResampleTo16kMono, MonoAt16kIsHandedBackWithoutACopy) {
    std::vector<float> in(48000, 0.25f);
    // The address must be taken before the vector is moved from.
    const float* data = in.data();
    const auto out = resample_to_16k_mono(std::move(in), 16000, 1);
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out.size(), 48000u);
}

int16_t sample_at(const std::string& wav, size_t i) {
    // Samples start after the 44-byte header, two bytes each. The copy uses the machine's byte
    // order, so it suits little-endian hosts, as WAV data is little-endian.
    int16_t v;
    std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
    return v;
}

uint32_t u32_at(const std::string& wav, size_t offset) {
    uint32_t v;
    std::memcpy(&v, wav.data() + offset, 4);
    return v;
}

TEST(EncodeWav, WritesTheHeaderAndClampedSamples) {
    const std::vector<float> in = {1.5f, -2.0f, 0.00002f, 1.0f, -1.0f, 0.5f, -0.5f};
    const std::string wav = encode_wav(in);
    ASSERT_EQ(wav.size(), 44 + 2 * in.size());
    // The length is passed because the header contains zero bytes that would end a plain C string.
    // The literal is split before "data" because d and a are hex digits and would be taken into
    // the \x00 escape. The sizes are 14 bytes of samples (0x0e) and 36 + 14 = 50 (0x32).
    const std::string want_header("RIFF\x32\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00"
                                  "\x00\x7d\x00\x00\x02\x00\x10\x00" "data\x0e\x00\x00\x00",
                                  44);
    EXPECT_EQ(wav.substr(0, 44), want_header);
    // Values are clamped to the range -1 to 1, scaled by 32767 and cut towards zero: 0.5 gives
    // 16383.5 and so 16383, -0.5 gives -16383, and 0.00002 gives 0.
    const int16_t want[] = {32767, -32767, 0, 32767, -32767, 16383, -16383};
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sample_at(wav, i), want[i]);
    }
}

TEST(EncodeWav, ThreeSamplesGiveSizes42And6) {
    // Three samples take 6 bytes, so the size at offset 4 is 36 + 6 = 42 and the whole file is 44
    // + 6 = 50 bytes.
    const std::string wav = encode_wav(std::vector<float>{1.5f, -2.0f, 0.00002f});
    EXPECT_EQ(u32_at(wav, 4), 42u);
    EXPECT_EQ(u32_at(wav, 40), 6u);
    EXPECT_EQ(wav.size(), 50u);
}

}  // namespace
}  // namespace halvo
