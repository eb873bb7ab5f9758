// One top-level window holding one web view. Created and owned by Shell; main thread only.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace halvo {

class Shell;

struct WindowSpec {
    std::string label;  // "main", "settings"
    std::string url;    // full URL of the page to load
    std::string title;
    double width = 800, height = 600;          // inner size, logical pixels
    double min_width = 0, min_height = 0;      // 0: no minimum
    bool visible = true;
    bool focused = true;
    bool fullscreen = false;
};

class WebWindow {
public:
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;
    ~WebWindow();

    const std::string& label() const { return m_label; }

    void show();
    void hide();
    void unminimize();
    void focus();
    void toggle_maximize();
    bool is_visible() const;
    // Asks the window to close as the user's close button does; the shell's close hook may
    // prevent it. The window object is destroyed later, on the main loop.
    void close();

    void load_url(const std::string& url);
    // Replaces the page with an empty document of the pages' own origin, so the page's pagehide
    // and unload handlers run (and what they store is handed on) while the process still lives.
    // `done` runs on the main thread once the page has gone: the empty document committed, the
    // page's web process ended, or the window was destroyed; at once when there is no page left
    // (its web process has ended: no process is started only to leave it).
    void leave_page(std::function<void()> done);
    // Ends the page's web process when the page has not left (WebWindow::leave_page): a page whose
    // script never yields keeps its process spinning after the view and the program are gone, since
    // the process only ends once it reads that its view closed.
    void end_page_not_left();
    // The URL the web view shows now ("" before the first load).
    std::string current_url() const;
    std::string title() const;
    // Runs script in the page's main world; nothing waits for it.
    void evaluate(const std::string& script);
    // Runs an event's script once the page listens for events: at once when it does, otherwise
    // when its page bridge reports its first listener (the rest of the page's start-up task). A
    // new page starts not listening. At most k_held_events wait; past that the oldest is let go.
    void deliver(std::string script);
    // The page bridge's report that the page now listens: runs the scripts held for it, in order.
    void page_listening();
    static constexpr size_t k_held_events = 256;
    // Starts a move of the window from the last primary-button press on the page.
    void begin_drag();
    // Puts `bar` (a floating GtkMenuBar) above the page in place of the bar before, and makes
    // `accelerators` (a reference is taken) the window's shortcuts in place of the group before.
    void set_menu_bar(GtkWidget* bar, GtkAccelGroup* accelerators);
    GtkWidget* menu_bar() const { return m_menu_bar; }

    GtkWidget* gtk_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }

private:
    friend class Shell;
    friend struct ShellSignals;
    WebWindow(Shell& shell, std::string label);

    Shell& m_shell;
    std::string m_label;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;  // the menu bar, when there is one, above the web view
    GtkWidget* m_menu_bar = nullptr;
    GtkAccelGroup* m_accelerators = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    // The last button press on the page, for window dragging.
    double m_press_x = 0, m_press_y = 0;
    unsigned m_press_button = 0;
    unsigned m_press_time = 0;
    bool m_listening = false;
    std::deque<std::string> m_held_events;
    // The web process of the page shown ended, and no document has committed since.
    bool m_process_gone = false;
    // Leaving the page: started, then done; what waits for it.
    bool m_leaving = false;
    bool m_page_left = false;
    std::vector<std::function<void()>> m_leave_waiters;
    void page_left();
};

}  // namespace halvo
