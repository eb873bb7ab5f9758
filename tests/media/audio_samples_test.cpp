#include "media/audio_samples.h"

#include <cstring>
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
    auto mono = resample_to_16k_mono(stereo, 44100, 2);
    ASSERT_EQ(mono.size(), 16000u);
    for (float s : mono) ASSERT_FLOAT_EQ(s, 0.125f);
}

int16_t sample_at(const std::string& wav, size_t i) {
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
    const std::string want_header("RIFF\x32\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00"
                                  "\x00\x7d\x00\x00\x02\x00\x10\x00" "data\x0e\x00\x00\x00",
                                  44);
    EXPECT_EQ(wav.substr(0, 44), want_header);
    const int16_t want[] = {32767, -32767, 0, 32767, -32767, 16383, -16383};
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sample_at(wav, i), want[i]);
    }
}

TEST(EncodeWav, ThreeSamplesGiveSizes42And6) {
    const std::string wav = encode_wav(std::vector<float>{1.5f, -2.0f, 0.00002f});
    EXPECT_EQ(u32_at(wav, 4), 42u);
    EXPECT_EQ(u32_at(wav, 40), 6u);
    EXPECT_EQ(wav.size(), 50u);
}

}  // namespace
}  // namespace halvo
