#include "state/managed_state.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(ManagedState, ObjectsStartIdle) {
    SpeechState speech;
    EXPECT_FALSE(speech.running->load());
    auto slot = speech.slot->copy().value();
    EXPECT_FALSE(slot.stop_requested);
    EXPECT_EQ(slot.session, nullptr);
    TelegramBridgeState telegram;
    EXPECT_EQ(telegram.task.copy().value(), nullptr);
}

}  // namespace
}  // namespace halvo
