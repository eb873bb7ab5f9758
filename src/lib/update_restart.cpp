/*
 * Closes the pages and then asks the shell to exit with the restart code. A shared countdown links
 * the two steps: it starts at the number of web views, a page's "close" signal takes one off, and
 * its callback requests the exit.
 */
#include "lib/update_restart.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "lib/desktop_app.h"
#include "platform/timed_countdown.h"

namespace halvo {

namespace {

// One reference per connected page.
using PendingRef = std::shared_ptr<TimedCountdown>;

void drop_ref_closure(gpointer data, GClosure*) { delete static_cast<PendingRef*>(data); }

void on_page_closed(WebKitWebView* view, gpointer data) {
    // The copy keeps the countdown alive through the disconnect, which gives up the handler's own
    // reference. Disconnecting also keeps a page from being counted twice.
    PendingRef pending = *static_cast<PendingRef*>(data);
    g_signal_handlers_disconnect_by_data(view, data);  // frees `data`
    pending->count_down();
}

}  // namespace

void close_pages_then(DesktopApp& app, std::chrono::milliseconds limit, std::function<void()> done) {
    std::vector<WebKitWebView*> views;
    for (const auto& label : app.shell()->window_labels()) {
        if (WebWindow* window = app.shell()->find_window(label); window && window->web_view()) views.push_back(window->web_view());
    }
    // The views are gathered first so that the count is complete before the first page is asked to
    // close.
    PendingRef pending = TimedCountdown::start(static_cast<int>(views.size()), limit, std::move(done));
    for (WebKitWebView* view : views) {
        // The handler owns a reference of its own on the heap; drop_ref_closure deletes it when
        // the handler goes away.
        g_signal_connect_data(view, "close", G_CALLBACK(on_page_closed), new PendingRef(pending), drop_ref_closure,
                              GConnectFlags(0));
        webkit_web_view_try_close(view);
    }
}

void restart_into(DesktopApp& app, const std::filesystem::path& executable) {
    // run() reads this after the loop has ended, so it must be set before the exit is requested.
    app.restart_executable = executable;
    // The time limit's source may outlive the application when the run ends some other way.
    close_pages_then(app, std::chrono::milliseconds(3000), [presence = app.presence()] {
        DesktopApp* app = presence->app_on_main_thread();
        if (app && app->shell()) app->shell()->request_exit(Shell::k_restart_exit_code);
    });
}

}  // namespace halvo
