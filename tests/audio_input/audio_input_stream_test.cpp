#include "audio_input/audio_input_stream.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_fixtures.h"
#include "support/fake_microphone.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace halvo::testing;

// One fake microphone for the whole process: PortAudio keeps the device list of its first start.
class AudioInputStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        s_microphone = new FakeMicrophone(*s_dir / "home");
        // Speech (espeak-ng's own 22050 Hz mono file), then the feeder's silence.
        s_speech = new std::filesystem::path(speak_to_wav(*s_dir / "speech.wav", "The quick brown fox jumps over the lazy dog"));
        s_microphone->play(*s_speech);
    }
    static void TearDownTestSuite() {
        delete s_microphone;
        delete s_speech;
        delete s_dir;
    }

    // Drains the ring until it has given `samples` samples (the device runs in real time).
    static std::vector<float> collect(SampleRing& ring, size_t samples) {
        std::vector<float> out;
        eventually([&] {
            auto part = ring.drain();
            out.insert(out.end(), part.begin(), part.end());
            return out.size() >= samples;
        });
        return out;
    }

    static float loudest(const std::vector<float>& samples) {
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::fabs(s));
        return peak;
    }

    static inline TempDir* s_dir = nullptr;
    static inline FakeMicrophone* s_microphone = nullptr;
    static inline std::filesystem::path* s_speech = nullptr;
};

TEST_F(AudioInputStreamTest, DefaultDeviceIsOpenedAtItsRateWithTwoFloatChannels) {
    ASSERT_OK_AND_ASSIGN(auto device, default_audio_input_device());
    EXPECT_EQ(device.sample_rate, k_fake_microphone_rate);
    EXPECT_EQ(device.channels, 2);  // the device offers 128
    EXPECT_EQ(device.format, AudioSampleFormat::Float32);
}

TEST_F(AudioInputStreamTest, StreamFillsTheRingWithWhatTheDeviceHears) {
    ASSERT_OK_AND_ASSIGN(auto device, default_audio_input_device());
    auto ring = std::make_shared<SampleRing>(capture_ring_capacity(device.sample_rate, device.channels));
    // Each recording opens the device anew and hears the speech from its start.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_OK_AND_ASSIGN(auto stream, AudioInputStream::open(device, ring));
        ASSERT_OK(stream->start());
        auto heard = collect(*ring, size_t(device.sample_rate) * device.channels);  // one second
        stream->stop();
        ASSERT_GE(heard.size(), size_t(device.sample_rate) * device.channels);
        EXPECT_GT(loudest(heard), 0.1f);
        EXPECT_LE(loudest(heard), 1.0f);
        // Interleaved stereo of a mono source: both channels carry the same sample.
        for (size_t i = 0; i + 1 < heard.size(); i += 2) ASSERT_EQ(heard[i], heard[i + 1]) << i;
        ring->drain();
    }
}

TEST_F(AudioInputStreamTest, HolderRefusesToStartAStoppedStream) {
    ASSERT_OK_AND_ASSIGN(auto device, default_audio_input_device());
    auto ring = std::make_shared<SampleRing>(capture_ring_capacity(device.sample_rate, device.channels));
    ASSERT_OK_AND_ASSIGN(auto stream, AudioInputStream::open(device, ring));
    AudioStreamHolder holder(std::move(stream));
    ASSERT_OK(holder.start());
    collect(*ring, 1);
    holder.stop();
    ring->drain();
    auto again = holder.start();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "audio stream already stopped");
    holder.stop();  // nothing left to stop
    // Stopped means closed: nothing more arrives.
    EXPECT_TRUE(ring->drain().size() == 0);
}

}  // namespace
}  // namespace halvo
