/*
 * The menu is built as plain data from a small state of flags, and these tests check that data
 * before any native menu is involved. Helpers flatten the model into items by id, from which
 * labels, accelerators and the set of enabled ids are compared with tables. The JSON tests cover
 * how the state is read from an object or from a positional array. The last tests follow the path
 * from the stored state through build_app_menu to the install hook, including a poisoned lock, a
 * failing hook and no hook.
 */
#include "menu/app_menu.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/json_reader.h"
#include "menu/help_links.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace halvo {
namespace {

// Every item of the model by id, across all submenus.
std::map<std::string, MenuItem> items_by_id(const AppMenu& menu) {
    // Separators and standard items are passed over because get_if gives null for them. If an id
    // occurred twice, emplace would keep the first item, so the map's size counts distinct ids and
    // not items.
    std::map<std::string, MenuItem> out;
    for (const auto& submenu : menu.submenus)
        for (const auto& element : submenu.elements)
            if (auto* item = std::get_if<MenuItem>(&element)) out.emplace(item->id, *item);
    return out;
}

TEST(AppMenuModel, HasEightSubmenusOfSixtySixElementsAndThirtySevenIds) {
    AppMenu menu = app_menu_model({});
    std::vector<std::string> titles;
    size_t elements = 0;
    for (const auto& submenu : menu.submenus) {
        titles.push_back(submenu.title);
        elements += submenu.elements.size();
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Halvo", "File", "Edit", "View", "Notes", "Format", "Window", "Help"}));
    // This total takes in separators and standard items too, which is why it is larger than the
    // number of ids.
    EXPECT_EQ(elements, 66u);
    auto items = items_by_id(menu);
    EXPECT_EQ(items.size(), 37u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    for (const auto& [id, item] : items) EXPECT_EQ(id.rfind("menu.", 0), 0u) << id;
}

TEST(AppMenuModel, LabelsAndAcceleratorsAreExact) {
    auto items = items_by_id(app_menu_model({}));
    struct Case { const char* id; const char* label; const char* accelerator; };
    // A null accelerator means that the item must have none. The command palette and keyboard
    // shortcuts rows name their keys in the label text only and bind nothing.
    const Case cases[] = {
        {"menu.app.check-for-updates", "Check for Updates...", nullptr},
        {"menu.app.settings", "Settings...", "CmdOrCtrl+,"},
        {"menu.app.quit", "Quit Halvo", "CmdOrCtrl+Q"},
        {"menu.file.new-note", "New Note", "CmdOrCtrl+N"},
        {"menu.file.new-conversation", "New Conversation", "CmdOrCtrl+Shift+N"},
        {"menu.file.close-note", "Close Note", nullptr},
        {"menu.file.close-window", "Close Window", "CmdOrCtrl+W"},
        {"menu.edit.save-note", "Save Note", "CmdOrCtrl+S"},
        {"menu.edit.toggle-note-edit", "Edit Current Note", "CmdOrCtrl+E"},
        {"menu.view.focus-composer", "Focus Composer", "CmdOrCtrl+L"},
        {"menu.view.toggle-sidebar", "Show Sidebar", nullptr},
        {"menu.view.command-palette", "Command Palette (Cmd/Ctrl+K)", nullptr},
        {"menu.view.keyboard-shortcuts", "Keyboard Shortcuts (?)", nullptr},
        {"menu.notes.today", "Today's Journal", "CmdOrCtrl+J"},
        {"menu.notes.tasks", "Tasks", "CmdOrCtrl+Shift+T"},
        {"menu.notes.archive-completed-tasks", "Archive Completed Tasks", nullptr},
        {"menu.format.heading", "Heading", nullptr},
        {"menu.format.table", "Table", nullptr},
        {"menu.window.bring-all-to-front", "Bring All to Front", nullptr},
        {"menu.help.documentation", "Halvo Documentation", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The lookups below use operator[], which would insert a blank item for an unknown id and
        // report a confusing label mismatch; stopping here names the real cause.
        ASSERT_TRUE(items.count(c.id));
        EXPECT_EQ(items[c.id].label, c.label);
        EXPECT_EQ(items[c.id].accelerator, c.accelerator ? std::optional<std::string>(c.accelerator) : std::nullopt);
    }
    // These three bytes are the single ellipsis character in UTF-8. Labels must spell it as three
    // full stops, as in "Settings...".
    for (const auto& [id, item] : items) EXPECT_EQ(item.label.find("\xE2\x80\xA6"), std::string::npos) << id;
}

TEST(AppMenuModel, StandardItemsAndSeparatorsSitWhereTheyBelong) {
    AppMenu menu = app_menu_model({});
    const auto& app = menu.submenus[0].elements;
    // The size is asserted first because the fixed positions below would otherwise index past the
    // end of a shorter list.
    ASSERT_EQ(app.size(), 12u);
    // std::get throws if the element is of another kind, so a moved item fails the test even
    // before its label is compared.
    EXPECT_EQ(std::get<StandardMenuItem>(app[0]), (StandardMenuItem{StandardItemKind::About, "About Halvo"}));
    EXPECT_EQ(std::get<StandardMenuItem>(app[5]).kind, StandardItemKind::Services);
    EXPECT_EQ(std::get<StandardMenuItem>(app[7]), (StandardMenuItem{StandardItemKind::Hide, "Hide Halvo"}));
    for (size_t i : {2u, 4u, 6u, 10u}) EXPECT_TRUE(std::holds_alternative<MenuSeparator>(app[i])) << i;
    // Position 6 is Window and position 7 is Help, in the title order that the first test of the
    // model fixes.
    const auto& window = menu.submenus[6].elements;
    EXPECT_EQ(std::get<StandardMenuItem>(window[1]), (StandardMenuItem{StandardItemKind::Zoom, "Zoom"}));
    for (const auto& element : menu.submenus[7].elements) EXPECT_FALSE(std::holds_alternative<MenuSeparator>(element));
    EXPECT_EQ(menu.about.name, "Halvo");
    EXPECT_FALSE(menu.about.version.empty());
    EXPECT_EQ(menu.about.website, documentation_url());
    EXPECT_EQ(menu.about.website_label, "Documentation");
}

// These need mainReady and nothing else; without it they are disabled whatever the other flags
// say.
const std::set<std::string> k_ready_items = {
    "menu.file.new-note", "menu.file.new-conversation", "menu.view.focus-composer", "menu.view.search-notes",
    "menu.view.toggle-sidebar", "menu.view.command-palette", "menu.view.maintenance", "menu.view.keyboard-shortcuts",
    "menu.notes.today", "menu.notes.tasks"};
// These stay enabled in every state tried below, including start-up, when all flags are false.
const std::set<std::string> k_always_items = {
    "menu.app.check-for-updates", "menu.app.settings", "menu.app.quit", "menu.file.close-window",
    "menu.window.bring-all-to-front", "menu.help.documentation", "menu.help.changelog", "menu.help.privacy"};

std::set<std::string> enabled_ids(const AppMenuState& state) {
    std::set<std::string> out;
    for (const auto& [id, item] : items_by_id(app_menu_model(state)))
        if (item.enabled) out.insert(id);
    return out;
}

// The base set is taken by value, so the caller's set is unchanged and can be extended again for
// another row.
std::set<std::string> with(std::set<std::string> base, std::initializer_list<const char*> more) {
    for (const char* id : more) base.insert(id);
    return base;
}

// The ids come from the model itself, so a new format item joins the editing rule below without a
// change to this test.
std::set<std::string> format_ids() {
    std::set<std::string> out;
    for (const auto& [id, item] : items_by_id(app_menu_model({})))
        if (id.rfind("menu.format.", 0) == 0) out.insert(id);
    return out;
}

TEST(AppMenuModel, EnableRulesFollowTheState) {
    std::set<std::string> ready = k_ready_items;
    ready.insert(k_always_items.begin(), k_always_items.end());
    // Editing adds saving and every format command on top of the ready set.
    std::set<std::string> editing = with(ready, {"menu.edit.save-note"});
    for (const auto& id : format_ids()) editing.insert(id);
    struct Case { const char* name; AppMenuState state; std::set<std::string> enabled; };
    // Without mainReady the other flags enable nothing. Editing enables save and format even when
    // no note is marked active, while closing, toggling and archiving a note need hasActiveNote.
    // Archiving completed tasks follows activeNoteIsTasks alone, back follows canGoBack, and
    // isRunning changes nothing.
    const Case cases[] = {
        {"start-up", {}, k_always_items},
        {"only ready", {.mainReady = true}, ready},
        {"active note without ready", {.hasActiveNote = true, .noteIsEditing = true, .canGoBack = true}, k_always_items},
        {"editing without active note", {.mainReady = true, .noteIsEditing = true}, editing},
        {"active note", {.mainReady = true, .hasActiveNote = true},
         with(ready, {"menu.file.close-note", "menu.edit.toggle-note-edit", "menu.notes.archive-note"})},
        {"tasks note and back", {.mainReady = true, .activeNoteIsTasks = true, .canGoBack = true},
         with(ready, {"menu.notes.archive-completed-tasks", "menu.notes.back"})},
        {"running", {.mainReady = true, .isRunning = true}, ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enabled_ids(c.state), c.enabled);
    }
}

TEST(AppMenuModel, ToggleLabelsFollowTheStateWhateverReadySays) {
    struct Case { AppMenuState state; const char* edit; const char* sidebar; };
    // Labels and enabling are separate rules: the second row has mainReady false and still reads
    // "Finish Editing" and "Hide Sidebar".
    const Case cases[] = {
        {{}, "Edit Current Note", "Show Sidebar"},
        {{.noteIsEditing = true, .sidebarOpen = true}, "Finish Editing", "Hide Sidebar"},
        {{.mainReady = true, .noteIsEditing = true}, "Finish Editing", "Show Sidebar"},
    };
    for (const auto& c : cases) {
        auto items = items_by_id(app_menu_model(c.state));
        EXPECT_EQ(items["menu.edit.toggle-note-edit"].label, c.edit);
        EXPECT_EQ(items["menu.view.toggle-sidebar"].label, c.sidebar);
    }
    // The label says that editing can be finished, yet the item is disabled because no note is
    // active.
    auto editing_not_active = items_by_id(app_menu_model({.mainReady = true, .noteIsEditing = true}));
    EXPECT_FALSE(editing_not_active["menu.edit.toggle-note-edit"].enabled);
}

// TRY returns early with the parser's error, so a failure seen by the tests can come from the text
// or from the conversion.
Result<AppMenuState> read(std::string_view text) {
    auto node = TRY(parse_json_text(text));
    return app_menu_state_from_json(node);
}

TEST(AppMenuStateJson, ObjectAndArrayForms) {
    struct Case { const char* json; AppMenuState want; };
    // In an array the flags go by position: the second value is hasActiveNote and the seventh is
    // isRunning. A short array or an absent key leaves the remaining flags false, and an unknown
    // key is ignored.
    const Case cases[] = {
        {"{}", {}},
        {R"({"mainReady":true,"sidebarOpen":true,"other":"x"})", {.mainReady = true, .sidebarOpen = true}},
        {"[true,true]", {.mainReady = true, .hasActiveNote = true}},
        {"[]", {}},
        {"[false,false,false,false,false,false,true]", {.isRunning = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = read(c.json);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(got.value(), c.want);
    }
    struct Bad { const char* json; const char* error; };
    // Numbers and strings are not converted to booleans. The array of eight is refused for its
    // length although each value is a valid boolean, since the state has seven flags.
    const Bad bad[] = {
        {R"({"mainReady":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"isRunning":1})", "invalid type: integer `1`, expected a boolean"},
        {"[true,1]", "invalid type: integer `1`, expected a boolean"},
        {"[true,true,true,true,true,true,true,true]", "invalid length 8, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct AppMenuState"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.json);
        auto got = read(b.json);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), b.error);
    }
}

struct MenuFixture {
    std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(std::make_shared<NullEmitter>(), std::make_shared<TaskPool>(1));
    AppState state{"/tmp/none/.halvo.json", "/tmp/none", nullptr, HalvoConfig{}};
    std::vector<AppMenu> installed;
    MenuFixture() {
        // The hook holds a pointer to this fixture, so the fixture must stay in place and outlive
        // any menu build that calls the hook.
        app->hooks().install_app_menu = [this](const AppMenu& menu) -> Result<void> {
            installed.push_back(menu);
            return {};
        };
    }
};

TEST(BuildAppMenu, InstallsTheModelOfTheStoredStateAndReadsAPoisonedLockAsAllFalse) {
    MenuFixture f;
    ASSERT_TRUE(f.state.menu_state.replace({.mainReady = true, .sidebarOpen = true}).ok());
    ASSERT_TRUE(build_app_menu(*f.app, f.state).ok());
    ASSERT_EQ(f.installed.size(), 1u);
    EXPECT_EQ(items_by_id(f.installed[0])["menu.view.toggle-sidebar"].label, "Hide Sidebar");

    // An exception thrown while the state is being accessed poisons its lock. The flags stored
    // above were both true, so the second menu proves that they are no longer used: the sidebar
    // label falls back to "Show Sidebar" and the new note item is disabled.
    EXPECT_THROW((void)f.state.menu_state.with([](AppMenuState&) { throw std::runtime_error("boom"); }), std::runtime_error);
    ASSERT_TRUE(build_app_menu(*f.app, f.state).ok());
    // A poisoned lock must not stop the build: a second menu is still installed after the first.
    ASSERT_EQ(f.installed.size(), 2u);
    EXPECT_EQ(items_by_id(f.installed[1])["menu.view.toggle-sidebar"].label, "Show Sidebar");
    EXPECT_FALSE(items_by_id(f.installed[1])["menu.file.new-note"].enabled);
}

TEST(BuildAppMenu, PassesTheInstallersErrorOnAndWorksWithoutOne) {
    MenuFixture f;
    // This replaces the fixture's recording hook, so the error has to travel back through
    // build_app_menu unchanged.
    f.app->hooks().install_app_menu = [](const AppMenu&) -> Result<void> { return Error("menu bar refused"); };
    auto failed = build_app_menu(*f.app, f.state);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "menu bar refused");
    // With no hook set there is nothing to install into, and that counts as success.
    f.app->hooks().install_app_menu = nullptr;
    EXPECT_TRUE(build_app_menu(*f.app, f.state).ok());
}

}  // namespace
}  // namespace halvo
