/*
 * Drives sync_app_menu_state through the command table and watches its two effects: the flags kept
 * in the app state and the menu handed to the install hook. A call decodes its flags, stores them
 * and then installs a rebuilt menu, so a failure at each stage leaves a different trace. The tests
 * take these stages in turn: good calls, arguments that do not decode, a failing installer and a
 * poisoned lock.
 */
#include "commands/menu_commands.h"

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "menu/app_menu.h"

namespace halvo {
namespace {

using testing::rejected;
using testing::resolved;

struct MenuCommandFixture {
    testing::TestApp t;
    CommandTable table;
    std::shared_ptr<AppState> state = std::make_shared<AppState>("/tmp/none/.halvo.json", "/tmp/none", nullptr, HalvoConfig{});
    std::vector<AppMenu> installed;
    MenuCommandFixture() {
        register_menu_commands(table);
        t.app->states().manage(state);
        // The hook holds a pointer to this fixture, so the fixture must stay where it was built.
        // Each installed menu adds one entry, which lets the tests count rebuilds.
        t.app->hooks().install_app_menu = [this](const AppMenu& menu) -> Result<void> {
            installed.push_back(menu);
            return {};
        };
    }
    // Takes the value without checking for an error, so the tests call it only before the lock is
    // poisoned.
    AppMenuState stored() { return state->menu_state.copy().value(); }
};

TEST(SyncAppMenuState, StoresAllSevenFlagsAndRebuildsOnEveryCall) {
    MenuCommandFixture f;
    struct Case { const char* payload; AppMenuState want; };
    const Case cases[] = {
        {R"({"sync":{"mainReady":true,"sidebarOpen":true,"unknown":1}})", {.mainReady = true, .sidebarOpen = true}},
        {R"({"sync":{"isRunning":true}})", {.isRunning = true}},  // no merging with the flags before
        {R"({"sync":{"isRunning":true}})", {.isRunning = true}},  // unchanged, rebuilt all the same
        {R"({"sync":[true,true]})", {.mainReady = true, .hasActiveNote = true}},
        {R"({"sync":{}})", {}},
    };
    size_t builds = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(f.t.call(f.table, "sync_app_menu_state", c.payload), resolved("null"));
        EXPECT_EQ(f.stored(), c.want);
        EXPECT_EQ(f.installed.size(), ++builds);
    }
}

// Decoding comes before both effects: after one good call, every bad one must leave mainReady set
// and the install count at 1.
TEST(SyncAppMenuState, BadArgumentsLeaveStateAndMenuAlone) {
    MenuCommandFixture f;
    ASSERT_EQ(f.t.call(f.table, "sync_app_menu_state", R"({"sync":{"mainReady":true}})"), resolved("null"));
    struct Case { const char* payload; const char* error; };
    const Case cases[] = {
        {R"({"sync":{"mainReady":"true"}})",
         "invalid args `sync` for command `sync_app_menu_state`: invalid type: string \"true\", expected a boolean"},
        {R"({"sync":[true,true,true,true,true,true,true,true]})",
         "invalid args `sync` for command `sync_app_menu_state`: invalid length 8, expected fewer elements in array"},
        {R"({})",
         "invalid args `sync` for command `sync_app_menu_state`: command sync_app_menu_state missing required key sync"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(f.t.call(f.table, "sync_app_menu_state", c.payload), rejected(c.error));
        EXPECT_EQ(f.stored(), (AppMenuState{.mainReady = true}));
        EXPECT_EQ(f.installed.size(), 1u);
    }
}

TEST(SyncAppMenuState, PoisonedLockAndInstallerFailures) {
    MenuCommandFixture f;
    // The flags are stored before the menu is installed, so canGoBack stays set although the
    // caller gets the installer's error.
    f.t.app->hooks().install_app_menu = [](const AppMenu&) -> Result<void> { return Error("menu bar refused"); };
    EXPECT_EQ(f.t.call(f.table, "sync_app_menu_state", R"({"sync":{"canGoBack":true}})"), rejected("menu bar refused"));
    EXPECT_EQ(f.stored(), (AppMenuState{.canGoBack = true}));

    bool called = false;
    f.t.app->hooks().install_app_menu = [&called](const AppMenu&) -> Result<void> {
        called = true;
        return {};
    };
    // An exception thrown while the lock is held poisons it. The next call must then stop before
    // the installer, which the called flag shows.
    EXPECT_THROW((void)f.state->menu_state.with([](AppMenuState&) { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(f.t.call(f.table, "sync_app_menu_state", R"({"sync":{}})"), rejected("app menu state unavailable"));
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace halvo
