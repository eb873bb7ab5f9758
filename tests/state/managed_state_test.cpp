/*
 * Checks that newly built speech and bridge state is idle: not running, not finishing, and holding
 * no stream or task.
 */
#include "state/managed_state.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(ManagedState, ObjectsStartIdle) {
    SpeechState speech;
    EXPECT_FALSE(speech.running->load());
    auto session = speech.session->copy().value();
    EXPECT_FALSE(session.finishing);
    EXPECT_EQ(session.stream, nullptr);
    TelegramBridgeState telegram;
    EXPECT_EQ(telegram.task.copy().value(), nullptr);
}

}  // namespace
}  // namespace halvo
