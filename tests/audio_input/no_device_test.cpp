#include <gtest/gtest.h>

#include "audio_input/audio_input_stream.h"
#include "support/fake_microphone.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace halvo::testing;

// No .asoundrc and no sound card: there is no default input. Probing every ALSA device and a
// JACK server prints nothing of theirs on standard error.
TEST(AudioInputNoDevice, DefaultDeviceIsMissingAndProbingIsQuiet) {
    TempDir home;
    use_audio_home(home.path());
    ::testing::internal::CaptureStderr();
    auto device = default_audio_input_device();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().message(), "no audio input device found");
    EXPECT_EQ(printed, "");
    // Asked again, the same answer from the one PortAudio start.
    auto again = default_audio_input_device();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "no audio input device found");
}

}  // namespace
}  // namespace halvo
