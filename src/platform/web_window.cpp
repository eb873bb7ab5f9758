/*
 * Builds a GTK window around a WebKit view and carries it through its life: creation, page loads,
 * events sent to the page, and closing. Shell::create_window wires the widgets' signals to
 * ShellSignals, whose handlers keep the flags in WebWindow that its methods decide by. Scripts
 * given to deliver wait until the page listens, and a committed load starts that wait again.
 * Closing goes in steps: the window hides, its page is left, the widgets are destroyed, and then
 * the shell is told. The widget pointers are null once GTK has destroyed the window, while the
 * object itself may still exist.
 */
#include "platform/web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/bridge_script.h"
#include "platform/shell.h"
#include "platform/shell_internal.h"

namespace halvo {

WebWindow::WebWindow(Shell& shell, std::string label) : m_shell(shell), m_label(std::move(label)) {}

// Works whether GTK has already destroyed the window (m_window and m_view are null then) or it is
// still up. In the second case the handlers go first, so that gtk_widget_destroy does not run
// on_destroy and call back into the shell for an object that is already being destroyed.
WebWindow::~WebWindow() {
    if (m_content) {
        g_signal_handlers_disconnect_by_data(m_content, this);
        g_object_unref(m_content);
    }
    if (m_view) g_signal_handlers_disconnect_by_data(m_view, this);
    if (m_accelerators) g_object_unref(m_accelerators);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(m_window);
    }
}

void WebWindow::show() {
    gtk_widget_show_all(m_window);
}

void WebWindow::hide() { gtk_widget_hide(m_window); }

void WebWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(m_window)); }

void WebWindow::focus() { gtk_window_present(GTK_WINDOW(m_window)); }

void WebWindow::toggle_maximize() {
    if (gtk_window_is_maximized(GTK_WINDOW(m_window))) gtk_window_unmaximize(GTK_WINDOW(m_window));
    else gtk_window_maximize(GTK_WINDOW(m_window));
}

bool WebWindow::is_visible() const { return gtk_widget_get_visible(m_window); }

// GTK turns this into a delete-event, so it takes the same path through ShellSignals::on_delete as
// the close button.
void WebWindow::close() { gtk_window_close(GTK_WINDOW(m_window)); }

void WebWindow::load_url(const std::string& url) { webkit_web_view_load_uri(m_view, url.c_str()); }

void WebWindow::leave_page(std::function<void()> done) {
    // A page whose process has ended has nothing left to run; loading into it would start a web
    // process in the middle of the exit, and one that dies before it reports its pid (a terminal's
    // Ctrl+C or a logout signals the whole group again) makes WebKit abort the program.
    if (!m_view || m_page_left || m_process_gone) {
        // The callback may thus run before leave_page returns; callers must be ready for that.
        done();
        return;
    }
    // Queued before the check below, so a second caller during a leave joins the load already
    // under way and both callbacks run from the same page_left.
    m_leave_waiters.push_back(std::move(done));
    if (m_leaving) return;
    m_leaving = true;
    // Of our own origin, so the navigation guard lets it in and the process stays the same.
    webkit_web_view_load_html(m_view, "", m_shell.page_url("").c_str());
}

void WebWindow::end_page_not_left() {
    if (m_view && !m_page_left && !m_process_gone) webkit_web_view_terminate_web_process(m_view);
}

// Ends a leave, whether by commit, by the end of the web process or by the window's destruction.
// The flags are set before the waiters run, so a waiter that calls leave_page again is answered at
// once. The list is moved out first because a waiter may destroy the window, which comes back here
// through on_destroy; that inner call finds no waiters, and this loop touches only its local copy.
void WebWindow::page_left() {
    m_leaving = false;
    m_page_left = true;
    auto waiters = std::move(m_leave_waiters);
    m_leave_waiters.clear();
    for (auto& waiter : waiters) waiter();
}

std::string WebWindow::current_url() const {
    const char* uri = webkit_web_view_get_uri(m_view);
    return uri ? uri : "";
}

std::string WebWindow::title() const { return gtk_window_get_title(GTK_WINDOW(m_window)) ?: ""; }

void WebWindow::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebWindow::deliver(std::string script) {
    if (m_listening) return evaluate(script);
    // Makes room before adding, so the queue never passes k_held_events: with 256 scripts waiting,
    // the 257th pushes out the first.
    if (m_held_events.size() == k_held_events) m_held_events.pop_front();
    m_held_events.push_back(std::move(script));
}

void WebWindow::page_listening() {
    m_listening = true;
    while (!m_held_events.empty()) {
        evaluate(m_held_events.front());
        m_held_events.pop_front();
    }
}

// Uses the press that on_button_press recorded, since GTK needs the button, root coordinates and
// time of a real event to start a move. Button 0 means that no primary press has been seen yet,
// and nothing happens.
void WebWindow::begin_drag() {
    if (m_press_button == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(m_press_button), static_cast<gint>(m_press_x),
                               static_cast<gint>(m_press_y), m_press_time);
}

// A null bar or null accelerators just takes the old one away. After the window is destroyed the
// call does nothing.
void WebWindow::set_menu_bar(GtkWidget* bar, GtkAccelGroup* accelerators) {
    if (!m_window) return;
    if (m_menu_bar) gtk_widget_destroy(m_menu_bar);
    if (m_accelerators) {
        gtk_window_remove_accel_group(GTK_WINDOW(m_window), m_accelerators);
        g_object_unref(m_accelerators);
    }
    m_menu_bar = bar;
    // This reference is dropped when the next group replaces it or in the destructor.
    m_accelerators = accelerators ? GTK_ACCEL_GROUP(g_object_ref(accelerators)) : nullptr;
    if (m_accelerators) gtk_window_add_accel_group(GTK_WINDOW(m_window), m_accelerators);
    if (m_menu_bar) {
        // Packed at the start while the view is packed at the end, so the bar lands on top even
        // though it is added later.
        gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(m_menu_bar);
    }
}

// Signal handlers. Each gets the WebWindow as its user data; they are disconnected before the
// window goes away.
struct ShellSignals {
    // TRUE keeps GTK from destroying the window, FALSE lets it go on. A page that has already left
    // needs no more waiting, so GTK may destroy the window right away; otherwise the window is
    // hidden and destroyed later from the callback.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        const auto& hook = self->m_shell.m_options.close_requested;
        if (hook && hook(self->m_label) == CloseDecision::Prevent) return TRUE;
        if (self->m_page_left) return FALSE;
        // Destroying the view would end the page with the process racing it: its pagehide
        // handlers (a note's unsaved draft) may never run or their storage never arrive. The
        // window goes once its page has left.
        gtk_widget_hide(self->m_window);
        // The callback captures the shell and the label, not self, because the WebWindow may be
        // gone by the time it runs.
        self->m_shell.leave_pages_then({self->m_label}, [shell = &self->m_shell, label = self->m_label] {
            // Both checks matter: the label may no longer be known, or the object may still be
            // listed with its widgets gone, as when on_destroy itself releases the waiters.
            if (WebWindow* window = shell->find_window(label); window && window->m_window) {
                window->end_page_not_left();
                gtk_widget_destroy(window->m_window);
            }
        });
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        // GTK is tearing the widgets down; forget them so the destructor does not destroy twice.
        g_signal_handlers_disconnect_by_data(self->m_window, self);
        g_signal_handlers_disconnect_by_data(self->m_view, self);
        self->m_window = nullptr;
        self->m_view = nullptr;
        self->m_box = nullptr;
        self->m_menu_bar = nullptr;
        // Runs after the pointers are cleared, so waiters see a window without widgets, and before
        // the shell hears of the destruction, so that none is left waiting.
        self->page_left();
        self->m_shell.window_destroyed(self->m_label);
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        // A double click also sends GDK_2BUTTON_PRESS, which is passed over; its plain presses are
        // recorded. Returning FALSE below lets the page receive the event as usual.
        if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
            self->m_press_x = event->x_root;
            self->m_press_y = event->y_root;
            self->m_press_button = event->button;
            self->m_press_time = event->time;
        }
        return FALSE;
    }

    // Returning TRUE means the decision was made here, FALSE leaves it to WebKit's default.
    // Without a guard, navigations are let through. A request for a new window is refused even if
    // the guard allows its address, but the guard is still called with it.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const auto& guard = self->m_shell.m_options.navigation;
        bool allowed = guard ? guard(self->m_label, uri ? uri : "") : true;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !allowed) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        shell_detail::handle_bridge_message(self->m_shell, *self, message, reply);
        return TRUE;
    }

    // A committed load is a new document, whose listeners are not there yet.
    // The empty document that replaces a page being left commits only after that page's
    // pagehide and unload handlers have run.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (event != WEBKIT_LOAD_COMMITTED) return;
        self->m_listening = false;
        // A commit shows that a web process is running again, so leave_page has a page to leave
        // once more.
        self->m_process_gone = false;
        if (self->m_leaving) self->page_left();
    }

    // The page went with its process: what was being left is gone, and nothing will commit.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        self->m_process_gone = true;
        if (self->m_leaving) self->page_left();
    }

    // Null tells WebKit that no view is provided, so the page gets no new window.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
};

// Builds the window in an order that matters: the bridge before the view, the signal handlers and
// the entry in m_windows before the first load, and the window_created hook last, when the window
// is complete. A label already in use is an error and leaves the existing window alone.
Result<WebWindow*> Shell::create_window(const WindowSpec& spec) {
    if (m_windows.count(spec.label)) return Error("a window labelled " + spec.label + " already exists");
    std::unique_ptr<WebWindow> window(new WebWindow(*this, spec.label));
    WebWindow* w = window.get();

    // The window keeps this reference of its own, beside the view's, until the destructor.
    w->m_content = webkit_user_content_manager_new();
    auto script_text = bridge_script(m_options.report_first_paint);
    auto* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->m_content, script);
    webkit_user_script_unref(script);
    std::string signal = std::string("script-message-with-reply-received::") + k_bridge_handler_name;
    // Connected before the handler is registered, so that no message can arrive with nobody to
    // take it.
    g_signal_connect(w->m_content, signal.c_str(), G_CALLBACK(ShellSignals::on_bridge_message), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->m_content, k_bridge_handler_name, nullptr);

    // These properties can only be set at construction. The view's floating reference is taken by
    // the box below, so m_view is valid only as long as the widgets are.
    w->m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                             w->m_content, "is-controlled-by-automation", m_options.automation ? TRUE : FALSE,
                                             nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->m_view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, m_options.automation ? TRUE : FALSE);
    if (!m_gpu_compositing) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    w->m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->m_window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->m_window), static_cast<gint>(spec.width), static_cast<gint>(spec.height));
    // The minimum applies only when both sides are given: 400 by 0 sets none. It is set on the
    // view, not the window, so a menu bar adds its height on top: a 300 pixel minimum with a 30
    // pixel bar needs at least 330.
    if (spec.min_width > 0 && spec.min_height > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(w->m_view), static_cast<gint>(spec.min_width),
                                    static_cast<gint>(spec.min_height));
    }
    if (!m_options.window_icon_png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const auto* bytes = reinterpret_cast<const guchar*>(m_options.window_icon_png.data());
        if (gdk_pixbuf_loader_write(loader, bytes, m_options.window_icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The pixbuf belongs to the loader, and the window takes its own reference, so the
            // loader can be dropped below. An icon that cannot be decoded is left out without
            // failing the window.
            gtk_window_set_icon(GTK_WINDOW(w->m_window), gdk_pixbuf_loader_get_pixbuf(loader));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    w->m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(w->m_box), GTK_WIDGET(w->m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->m_window), w->m_box);
    if (spec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w->m_window));
    gtk_window_set_focus_on_map(GTK_WINDOW(w->m_window), spec.focused ? TRUE : FALSE);

    g_signal_connect(w->m_window, "delete-event", G_CALLBACK(ShellSignals::on_delete), w);
    g_signal_connect(w->m_window, "destroy", G_CALLBACK(ShellSignals::on_destroy), w);
    g_signal_connect(w->m_view, "button-press-event", G_CALLBACK(ShellSignals::on_button_press), w);
    g_signal_connect(w->m_view, "decide-policy", G_CALLBACK(ShellSignals::on_decide_policy), w);
    g_signal_connect(w->m_view, "create", G_CALLBACK(ShellSignals::on_create), w);
    g_signal_connect(w->m_view, "load-changed", G_CALLBACK(ShellSignals::on_load_changed), w);
    g_signal_connect(w->m_view, "web-process-terminated", G_CALLBACK(ShellSignals::on_web_process_terminated), w);

    // Moving the unique_ptr does not move the object, so w and the user data of the signals stay
    // valid.
    m_windows.emplace(spec.label, std::move(window));
    webkit_web_view_load_uri(w->m_view, spec.url.c_str());
    if (spec.visible) {
        gtk_widget_show_all(w->m_window);
        if (spec.focused) gtk_window_present(GTK_WINDOW(w->m_window));
    } else {
        // Shows the children but not the window, so that a later show has only the window left to
        // map. Realizing creates its GDK resources without putting it on screen.
        gtk_widget_show(GTK_WIDGET(w->m_view));
        gtk_widget_show(w->m_box);
        gtk_widget_realize(w->m_window);
    }
    if (m_options.window_created) m_options.window_created(*w);
    return w;
}

}  // namespace halvo
