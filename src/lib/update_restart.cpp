#include "lib/update_restart.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "lib/desktop_app.h"

namespace halvo {

namespace {

struct PendingClose {
    int open = 0;
    bool finished = false;
    guint timeout = 0;
    std::function<void()> done;

    void finish() {
        if (finished) return;
        finished = true;
        if (timeout) g_source_remove(timeout);
        timeout = 0;
        if (done) done();
    }
};

// One reference per connected page and one for the time limit.
using PendingRef = std::shared_ptr<PendingClose>;

void drop_ref(gpointer data) { delete static_cast<PendingRef*>(data); }
void drop_ref_closure(gpointer data, GClosure*) { drop_ref(data); }

void on_page_closed(WebKitWebView* view, gpointer data) {
    PendingRef pending = *static_cast<PendingRef*>(data);
    g_signal_handlers_disconnect_by_data(view, data);  // frees `data`
    if (--pending->open == 0) pending->finish();
}

}  // namespace

void close_pages_then(DesktopApp& app, std::chrono::milliseconds limit, std::function<void()> done) {
    auto pending = std::make_shared<PendingClose>();
    pending->done = std::move(done);
    std::vector<WebKitWebView*> views;
    for (const auto& label : app.shell()->window_labels()) {
        if (WebWindow* window = app.shell()->find_window(label); window && window->web_view()) views.push_back(window->web_view());
    }
    if (views.empty()) {
        pending->finish();
        return;
    }
    pending->open = static_cast<int>(views.size());
    pending->timeout = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()), [](gpointer data) -> gboolean {
        PendingRef ref = *static_cast<PendingRef*>(data);
        ref->timeout = 0;
        ref->finish();
        return G_SOURCE_REMOVE;
    }, new PendingRef(pending), drop_ref);
    for (WebKitWebView* view : views) {
        g_signal_connect_data(view, "close", G_CALLBACK(on_page_closed), new PendingRef(pending), drop_ref_closure,
                              GConnectFlags(0));
        webkit_web_view_try_close(view);
    }
}

void restart_into(DesktopApp& app, const std::filesystem::path& executable) {
    app.restart_executable = executable;
    // The time limit's source may outlive the application when the run ends some other way.
    close_pages_then(app, std::chrono::milliseconds(3000), [presence = app.presence()] {
        DesktopApp* app = presence->app_on_main_thread();
        if (app && app->shell()) app->shell()->request_exit(Shell::k_restart_exit_code);
    });
}

}  // namespace halvo
