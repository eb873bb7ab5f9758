// What the dictation thread takes from the capture ring: device audio as 16 kHz mono.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "audio_input/sample_ring.h"
#include "speech/live_dictation.h"

namespace halvo {
namespace {

TEST(DrainCapturedAudio, DeviceAudioBecomes16kMono) {
    struct Case {
        const char* name;
        uint32_t rate;
        uint16_t channels;
        size_t frames;
        size_t want;
    };
    const Case cases[] = {
        {"48000 Hz stereo", 48000, 2, 4800, 1600},
        {"44100 Hz stereo", 44100, 2, 44100, 16000},
        {"16000 Hz mono", 16000, 1, 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRing ring(capture_ring_capacity(c.rate, c.channels));
        // Left at +8192, right at -16384: the mono average is -4096 / 32767 in every sample.
        std::vector<int16_t> buffer;
        for (size_t i = 0; i < c.frames; ++i) {
            buffer.push_back(8192);
            if (c.channels == 2) buffer.push_back(-16384);
        }
        on_input_audio_i16(ring, buffer);
        auto mono = drain_captured_audio(ring, c.rate, c.channels);
        ASSERT_EQ(mono.size(), c.want);
        const float want = c.channels == 2 ? float(-4096 / 32767.0) : float(8192 / 32767.0);
        for (float s : mono) ASSERT_NEAR(s, want, 1e-6);
        EXPECT_TRUE(drain_captured_audio(ring, c.rate, c.channels).empty()) << "the drain took everything";
    }
}

}  // namespace
}  // namespace halvo
