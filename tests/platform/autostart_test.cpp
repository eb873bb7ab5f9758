/*
 * Checks the login entry on disk: enabling writes halvo.desktop into the folder given to the
 * constructor, and the Exec line quotes the program path, so a space in it does not split the
 * command.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

TEST(Autostart, EnableWritesAnEntryThatStartsTheProgramMarkedAsALoginLaunch) {
    testing::TempDir dir;
    Autostart autostart(dir / "autostart", "/opt/my apps/halvo");
    EXPECT_FALSE(autostart.is_enabled());
    ASSERT_OK(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled());
    std::string text = testing::read_file(dir / "autostart" / "halvo.desktop");
    EXPECT_NE(text.find("Exec=\"/opt/my apps/halvo\" --halvo-autostart\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    ASSERT_OK(autostart.disable());
    EXPECT_FALSE(autostart.is_enabled());
    // Disabling with no entry left still succeeds, so callers need not ask is_enabled() first.
    EXPECT_OK(autostart.disable());
}

// Inside the double quotes the dollar sign and the quote each gain a backslash.
TEST(Autostart, ExecQuotingEscapesShellCharacters) {
    std::string text = Autostart::entry_text("/a/$b\"c");
    EXPECT_NE(text.find("Exec=\"/a/\\$b\\\"c\" --halvo-autostart"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvo
