/*
 * Checks that the registry keeps one object per type, hands it out by type and releases its
 * objects in reverse order of registration. Small tracked objects write their names to a log as
 * they are destroyed, and the tests read the order from it. The last test registers real state
 * types and checks their idle values.
 */
#include "lib/managed_state_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/managed_state.h"

namespace halvo {
namespace {

// Holds the log by reference, so the log must be declared before the registry and outlive it.
struct Tracked {
    Tracked(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    ~Tracked() { log.push_back(name); }
    std::vector<std::string>& log;
    std::string name;
};
// Two distinct types are needed because the registry looks objects up by type; the inherited
// constructor is all they add.
struct First : Tracked { using Tracked::Tracked; };
struct Second : Tracked { using Tracked::Tracked; };

TEST(ManagedStateRegistry, FirstRegistrationStaysAndTheSecondIsDestroyedAtOnce) {
    std::vector<std::string> destroyed;
    ManagedStateRegistry registry;
    EXPECT_EQ(registry.get<First>(), nullptr);
    EXPECT_TRUE(registry.manage(std::make_shared<First>(destroyed, "first")));
    EXPECT_FALSE(registry.manage(std::make_shared<First>(destroyed, "duplicate")));
    // The refused object had no other owner, so it is gone by the end of the manage call's
    // statement.
    EXPECT_EQ(destroyed, std::vector<std::string>{"duplicate"});
    ASSERT_NE(registry.get<First>(), nullptr);
    EXPECT_EQ(registry.get<First>()->name, "first");
}

TEST(ManagedStateRegistry, TeardownGoesInReverseOrder) {
    std::vector<std::string> destroyed;
    {
        // The inner scope ends the registry while the log is still there to be read.
        ManagedStateRegistry registry;
        registry.manage(std::make_shared<First>(destroyed, "first"));
        registry.manage(std::make_shared<Second>(destroyed, "second"));
    }
    EXPECT_EQ(destroyed, (std::vector<std::string>{"second", "first"}));
}

TEST(ManagedStateRegistry, IdleStatesAsRegistered) {
    ManagedStateRegistry registry;
    registry.manage(std::make_shared<TerminalAuthState>());
    registry.manage(std::make_shared<DesktopUpdaterState>());
    registry.manage(std::make_shared<SpeechState>());
    registry.manage(std::make_shared<TelegramBridgeState>());
    EXPECT_EQ(registry.get<TerminalAuthState>()->session.copy().value(), nullptr);
    EXPECT_FALSE(registry.get<DesktopUpdaterState>()->installing.copy().value());
    auto speech = registry.get<SpeechState>();
    EXPECT_FALSE(speech->running->load());
    EXPECT_FALSE(speech->slot->copy().value().stop_requested);
    EXPECT_EQ(registry.get<TelegramBridgeState>()->task.copy().value(), nullptr);
}

}  // namespace
}  // namespace halvo
