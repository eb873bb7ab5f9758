// Dictation on a machine without any audio input.
#include <gtest/gtest.h>

#include "speech/dictation_fixture.h"
#include "support/fake_microphone.h"

namespace halvo::testing {
namespace {

// Starts dictation twice with no input device present. The command itself still succeeds, and the
// failure arrives later as an error event followed by the end event, leaving the state ready for
// another start.
TEST(DictationWithoutMicrophone, EachStartFailsAndEndsItsSession) {
    DictationFixture f;
    use_audio_home(f.dir / "home");  // no .asoundrc: no input device
    f.set_mode(SpeechTranscriptionMode::GroqApi);
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(f.call("start_speech"), resolved("null"));
        auto events = f.events->wait_for_ended(round);
        ASSERT_EQ(events.size(), 2 * round);
        // Events are not cleared between rounds, so round 2 finds its pair at indexes 2 and 3.
        EXPECT_EQ(events[2 * round - 2], speech_event("speech_error", "no audio input device found"));
        EXPECT_EQ(events[2 * round - 1], speech_ended());
        EXPECT_FALSE(*f.speech->running);
        EXPECT_FALSE(f.finishing());
    }
}

}  // namespace
}  // namespace halvo::testing
