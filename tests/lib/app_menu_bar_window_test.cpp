// The application menu in a real shell (run under Xvfb): the menu bar on the main window, its
// shortcut opening Settings (keys sent with xdotool), and a menu action reaching the main page only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <future>
#include <mutex>

#include "lib/app_menu_bar.h"
#include "lib/desktop_app.h"
#include "lib/desktop_shell.h"
#include "lib/setup.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "state/app_handle.h"
#include "updater/desktop_updater.h"
#include "platform/main_thread.h"
#include "support/main_loop_pump.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::pump_until;

// Gives a separator the text "-", so that a whole menu, separators included, can be compared as
// one list of strings. A missing label becomes an empty string, since a std::string must not be
// built from null.
std::string item_label(GtkWidget* item) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    return label ? label : "";
}

std::vector<GtkWidget*> children(GtkWidget* container) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* it = list; it; it = it->next) out.push_back(GTK_WIDGET(it->data));
    // Frees the list nodes alone. The widgets still belong to the container, so the returned
    // pointers are good only as long as it keeps them.
    g_list_free(list);
    return out;
}

// Runs a whole DesktopApp with real windows and records what its pages invoke. Tests call start()
// themselves, then wait with page_ready() before touching a page, because loading proceeds only
// while the main loop is pumped.
class AppMenuBarWindowTest : public ::testing::Test {
protected:
    // GTK is initialised once for the suite, before a test creates widgets.
    static void SetUpTestSuite() { ASSERT_OK(init_gtk()); }

    // Installs the menu host, the hooks and the invoke handler before the shell exists and
    // setup_app runs. The order matters: the first test finds a menu bar right after this call, so
    // the build hook has to be in place by then.
    void start() {
        // The settings name a vault beside the data directory, both inside the temporary directory
        // of this test.
        testing::write_file(m_dir / "data" / ".halvo.json",
                            "{\"notesDir\": \"" + (m_dir / "vault").string() + "\", \"dbPath\": \".halvo/index.db\"}");
        m_app = std::make_unique<DesktopApp>(m_dir / "data", std::vector<std::string>{"halvo"});
        m_app->menu_host = desktop_menu_host(*m_app, {});
        // m_flags is read at each call, not when the hook is installed. A test can therefore
        // change a flag and call the hook again to get a menu for the new state.
        m_app->hooks.build_app_menu = [this](DesktopApp& app) { return install_app_menu(app, app_menu_model(m_flags)); };
        // Takes the place of the real commands: each request is stored as "label command payload"
        // and answered with null, so the page's call completes. The lock lets calls() read the
        // list even if a request arrives on another thread.
        m_app->invoke_handler = [this](InvokeRequest request, InvokeReply reply) {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(request.window_label + " " + request.command + " " + request.payload_json);
            reply.resolve("null");
        };
        auto shell = Shell::create(desktop_shell_options(*m_app, std::chrono::steady_clock::now()));
        ASSERT_OK(shell);
        m_app->set_shell(std::move(shell.value()));
        ASSERT_OK(setup_app(*m_app));
    }

    // Waits for three things in turn: the window exists, it shows a page of the app, and loading
    // has ended. The URL check is needed because a view that has not started to load is not
    // loading either.
    bool page_ready(const std::string& label) {
        return pump_until([&] {
            WebWindow* window = m_app->shell()->find_window(label);
            return window && window->current_url().rfind("halvo-app://localhost/", 0) == 0 &&
                   !webkit_web_view_is_loading(window->web_view());
        });
    }

    // What the pages reported through the test's "seen" command; the page's own start-up calls
    // are left out.
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> seen;
        for (const auto& call : m_calls)
            if (call.find(" seen ") != std::string::npos) seen.push_back(call);
        return seen;
    }

    // Looks the item up in the current bar at every call and returns null if the menu or the label
    // is absent. Call it again after a rebuild instead of keeping the pointer, since the rebuild
    // replaces the widgets.
    GtkWidget* submenu_item(const std::string& title, const std::string& label) {
        for (GtkWidget* top : children(m_app->shell()->find_window("main")->menu_bar())) {
            if (item_label(top) != title) continue;
            for (GtkWidget* item : children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))))
                if (item_label(item) == label) return item;
        }
        return nullptr;
    }

    // Ends the app while the members its lambdas use are still alive. Left to member order,
    // m_mutex and m_calls would be destroyed before m_app, and a late request would lock a dead
    // mutex.
    void TearDown() override { m_app.reset(); }

    testing::TempDir m_dir;
    AppMenuState m_flags;
    std::unique_ptr<DesktopApp> m_app;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

TEST_F(AppMenuBarWindowTest, MainWindowHasTheMenuBarAndCtrlCommaOpensSettingsOnGeneral) {
    start();
    ASSERT_TRUE(page_ready("main"));
    GtkWidget* bar = m_app->shell()->find_window("main")->menu_bar();
    ASSERT_NE(bar, nullptr);
    std::vector<std::string> titles;
    for (GtkWidget* top : children(bar)) titles.push_back(item_label(top));
    EXPECT_EQ(titles, (std::vector<std::string>{"Halvo", "File", "Edit", "View", "Notes", "Format", "Window", "Help"}));

    // Services, Hide Others and Show All have no GTK equivalent; their separators do not double up.
    std::vector<std::string> app_items;
    // The first top-level item is the "Halvo" menu, as the title list above has just confirmed.
    for (GtkWidget* item : children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(bar)[0])))) {
        app_items.push_back(item_label(item));
    }
    EXPECT_EQ(app_items, (std::vector<std::string>{"About Halvo", "Check for Updates...", "-", "Settings...", "-",
                                                   "Hide Halvo", "-", "Quit Halvo"}));
    ASSERT_NE(submenu_item("File", "New Note"), nullptr);
    // mainReady has not been set, so New Note is greyed out, while Settings does not depend on the
    // main page.
    EXPECT_FALSE(gtk_widget_get_sensitive(submenu_item("File", "New Note")));
    EXPECT_TRUE(gtk_widget_get_sensitive(submenu_item("Halvo", "Settings...")));

    // xdotool waits for the X server, which needs this loop running: send the keys from a thread.
    auto keys = std::async(std::launch::async, [] {
        // The steps are joined with &&, so the exit status checked below is 0 only if the window
        // took the focus and the keys were sent. The anchored name keeps other titles that merely
        // contain the word from matching.
        return std::system("w=$(xdotool search --name '^Halvo$' | head -1) && xdotool windowfocus --sync \"$w\" "
                           "&& xdotool key ctrl+comma");
    });
    ASSERT_TRUE(pump_until([&] { return m_app->shell()->find_window("settings") != nullptr; }));
    // Collected after the pump on purpose: waiting for the thread earlier would stop the loop that
    // xdotool depends on.
    EXPECT_EQ(keys.get(), 0);
    ASSERT_TRUE(page_ready("settings"));
    EXPECT_EQ(m_app->shell()->find_window("settings")->current_url(), "halvo-app://localhost/settings.html?tab=general");
}

TEST_F(AppMenuBarWindowTest, AnItemSendsItsActionToTheMainPageOnlyAndARebuildReplacesTheBar) {
    start();
    ASSERT_TRUE(page_ready("main"));
    m_flags.mainReady = true;
    // Rebuilds the menu with the changed flag; New Note, disabled in the test above, can be
    // activated below because of it.
    ASSERT_OK(m_app->hooks.build_app_menu(*m_app));
    ASSERT_OK(open_settings_window(*m_app, std::string("general")));
    ASSERT_TRUE(page_ready("settings"));
    // Both pages get the same two listeners, so a difference in what they report comes from where
    // the event was sent.
    for (const char* label : {"main", "settings"}) {
        m_app->shell()->find_window(label)->evaluate(
            std::string("for (const name of ['halvo://menu-action', 'probe']) window.HalvoBridge.listen(name, "
                        "(e) => window.HalvoBridge.invoke('seen', {event: e.event, payload: e.payload}));"));
    }
    GtkWidget* item = submenu_item("Format", "Bold");
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(gtk_widget_get_sensitive(item)) << "format items need an edited note";
    item = submenu_item("File", "New Note");
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(gtk_widget_get_sensitive(item));
    // Activating the item emits the signal a click would, without needing a pointer or focus.
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    // A probe to every window after the action: once the Settings page has seen it, it has had
    // its chance to see the action too.
    m_app->shell()->emit("probe", "1");
    // Three reports are due: the action and the probe from main, and the probe from settings.
    ASSERT_TRUE(pump_until([&] { return calls().size() >= 3; }));
    std::vector<std::string> got = calls();
    // Two pages report independently, so arrival order is not fixed; sorting makes the comparison
    // stable. An action that reached settings would show up as an additional line.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"(main seen {"event":"halvo://menu-action","payload":{"kind":"newNote"}})",
                       R"(main seen {"event":"probe","payload":1})",
                       R"(settings seen {"event":"probe","payload":1})",
                   }));
}

TEST_F(AppMenuBarWindowTest, ATrayBuiltWhileAnUpdateIsReadyOffersTheRestart) {
    // A separate handle that carries the updater state for this test; the hook below is its link
    // to the app.
    auto handle = std::make_shared<AppHandle>(std::make_shared<NullEmitter>(), std::make_shared<TaskPool>(1));
    auto updater = std::make_shared<DesktopUpdaterState>();
    handle->states().manage(updater);
    ASSERT_OK(updater->record.with([](UpdaterRecord& record) {
        record.downloaded = DownloadedUpdate{AvailableUpdate{"99.0.0", std::nullopt, nullptr, "https://u/p", "s"}, nullptr};
        record.phase = DesktopUpdatePhase::Ready;
    }));
    start();
    // Set before build_tray, which consults it while composing the items. The lambda holds its own
    // reference to the handle, keeping the state alive for as long as the hook is installed.
    m_app->hooks.is_update_ready = [handle] { return is_update_ready(*handle); };
    ASSERT_OK(build_tray(*m_app));
    ASSERT_NE(m_app->tray, nullptr);
    std::vector<std::string> ids;
    for (const auto& item : m_app->tray->spec().items) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"tray-open", "tray-restart-to-update", "tray-settings", "", "tray-quit"}));
    EXPECT_EQ(m_app->tray->spec().tooltip, "Halvo - Update Ready");

    // While the install runs, a new tray no longer offers it.
    ASSERT_OK(updater->installing.replace(true));
    m_app->tray.reset();
    ASSERT_OK(build_tray(*m_app));
    // One fewer than the five above: the restart item is gone.
    EXPECT_EQ(m_app->tray->spec().items.size(), 4u);
    EXPECT_EQ(m_app->tray->spec().tooltip, "Halvo");
}

}  // namespace
}  // namespace halvo
