// Decisions of the shell that need no window: showing the main window at start, closing it, the
// tray menu.
#include <gtest/gtest.h>

#include "lib/lifecycle.h"
#include "lib/setup.h"
#include "lib/tray.h"

namespace halvo {
namespace {

// Hiding needs three things at once: the autostart argument, the tray and the minimised
// preference. Each of the first four rows but the second lacks one of them. The last two rows show
// that the argument must match exactly, so other letter case or an added =1 still shows the
// window.
TEST(ShellLogic, MainWindowIsHiddenOnlyForAMinimisedLoginLaunchInTheTray) {
    struct Case {
        std::vector<std::string> args;
        bool tray, minimized, show;
    };
    const Case cases[] = {
        {{"halvo"}, true, true, true},
        {{"halvo", "--halvo-autostart"}, true, true, false},
        {{"halvo", "--halvo-autostart"}, false, true, true},
        {{"halvo", "--halvo-autostart"}, true, false, true},
        {{"halvo", "--HALVO-AUTOSTART"}, true, true, true},
        {{"halvo", "--halvo-autostart=1"}, true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_show_main_window(c.args, c.tray, c.minimized), c.show) << c.args.back();
    }
}

// Preventing the close is what turns it into hiding. The last three rows each change one condition
// of the first, and each then lets the close go ahead.
TEST(ShellLogic, CloseOfMainBecomesHideOnlyInTheTrayAndBeforeQuitting) {
    struct Case {
        const char* label;
        bool quitting, tray;
        CloseDecision want;
    };
    const Case cases[] = {
        {"main", false, true, CloseDecision::Prevent},
        {"main", false, false, CloseDecision::Allow},
        {"main", true, true, CloseDecision::Allow},
        {"settings", false, true, CloseDecision::Allow},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_window_close(c.label, c.quitting, c.tray), c.want) << c.label << c.quitting << c.tray;
    }
}

TEST(ShellLogic, TrayMenuFollowsUpdateReadiness) {
    auto labels = [](bool ready) {
        std::vector<std::string> out;
        // An entry with an empty id is written as a dash, so one list of strings pins ids, labels
        // and order together.
        for (const auto& item : tray_menu_items(ready)) out.push_back(item.id.empty() ? "-" : item.id + ":" + item.label);
        return out;
    };
    EXPECT_EQ(labels(false), (std::vector<std::string>{"tray-open:Open Halvo", "tray-settings:Open Settings", "-",
                                                       "tray-quit:Quit Halvo"}));
    // The restart entry is inserted after the first one; the others keep their order.
    EXPECT_EQ(labels(true), (std::vector<std::string>{"tray-open:Open Halvo", "tray-restart-to-update:Restart to Update",
                                                      "tray-settings:Open Settings", "-", "tray-quit:Quit Halvo"}));
    EXPECT_EQ(tray_tooltip(false), "Halvo");
    EXPECT_EQ(tray_tooltip(true), "Halvo - Update Ready");
}

}  // namespace
}  // namespace halvo
