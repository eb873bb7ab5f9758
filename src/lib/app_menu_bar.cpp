/*
 * Renders the menu model into GTK widgets and carries activations back to the application. Each
 * item gets a route, allocated on the heap, as its signal data. An application item passes its
 * host and id to on_menu_event; a standard item acts directly on the window or its web view. The
 * host reaches the application through its presence, so its methods have to cope with an
 * application that has gone. install_app_menu covers a main window that already exists,
 * attach_app_menu one that comes later.
 */
#include "lib/app_menu_bar.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "lib/desktop_app.h"
#include "lib/lifecycle.h"
#include "lib/windows.h"
#include "platform/web_window.h"

namespace halvo {

namespace {

// Signal data of an application item. It shares ownership of the host, so the host lives at least
// as long as the items that call it.
struct ItemRoute {
    std::shared_ptr<MenuHost> host;
    std::string id;
};

struct StandardRoute {
    WebWindow* window;  // the bar is a child of the window, so its items never outlive it
    StandardItemKind kind;
    AboutMetadata about;
};

// GLib calls this when the signal's closure is finalised, which ends the route together with its
// item. `T` must be the type that was allocated, since the pointer arrives untyped.
template <typename T>
void free_route(gpointer data, GClosure*) {
    delete static_cast<T*>(data);
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* route = static_cast<ItemRoute*>(data);
    on_menu_event(route->host, route->id);
}

void show_about(const StandardRoute& route) {
    GtkWidget* dialog = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, route.about.name.c_str());
    gtk_about_dialog_set_version(about, route.about.version.c_str());
    if (route.about.copyright) gtk_about_dialog_set_copyright(about, route.about.copyright->c_str());
    gtk_about_dialog_set_website(about, route.about.website.c_str());
    gtk_about_dialog_set_website_label(about, route.about.website_label.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(route.window->gtk_window()));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // The swapped connection passes the dialog itself as the first argument, so a response of
    // whatever kind, closing included, destroys it.
    g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
    gtk_widget_show(dialog);
}

void on_standard_activate(GtkMenuItem*, gpointer data) {
    auto* route = static_cast<StandardRoute*>(data);
    WebKitWebView* view = route->window->web_view();
    auto edit = [view](const char* command) {
        // Without a web view the edit items do nothing.
        if (view) webkit_web_view_execute_editing_command(view, command);
    };
    switch (route->kind) {
        case StandardItemKind::About: show_about(*route); break;
        case StandardItemKind::Hide:
        case StandardItemKind::Minimize: gtk_window_iconify(GTK_WINDOW(route->window->gtk_window())); break;
        case StandardItemKind::Zoom: route->window->toggle_maximize(); break;
        case StandardItemKind::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case StandardItemKind::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case StandardItemKind::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case StandardItemKind::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case StandardItemKind::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case StandardItemKind::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        // render_standard makes no widget for these kinds, so they have nothing to do here.
        case StandardItemKind::Services:
        case StandardItemKind::HideOthers:
        case StandardItemKind::ShowAll: break;
    }
}

struct StandardLook {
    const char* label;
    const char* shown_shortcut;  // gtk_accelerator_parse form; shown only, never registered
};

// A null label tells render_standard to leave the item out; a null shortcut leaves the label bare.
StandardLook standard_look(StandardItemKind kind) {
    switch (kind) {
        case StandardItemKind::About: return {"About", nullptr};
        case StandardItemKind::Hide: return {"Hide", nullptr};
        case StandardItemKind::Undo: return {"Undo", "<Control>z"};
        case StandardItemKind::Redo: return {"Redo", "<Control><Shift>z"};
        case StandardItemKind::Cut: return {"Cut", "<Control>x"};
        case StandardItemKind::Copy: return {"Copy", "<Control>c"};
        case StandardItemKind::Paste: return {"Paste", "<Control>v"};
        case StandardItemKind::SelectAll: return {"Select All", "<Control>a"};
        case StandardItemKind::Minimize: return {"Minimize", nullptr};
        case StandardItemKind::Zoom: return {"Zoom", nullptr};
        case StandardItemKind::Services:
        case StandardItemKind::HideOthers:
        case StandardItemKind::ShowAll: return {nullptr, nullptr};
    }
    return {nullptr, nullptr};
}

// "CmdOrCtrl+Shift+N" in GTK's form ("<Control><Shift>n"); Command does not exist here.
std::string gtk_accelerator_text(const std::string& accelerator) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t plus = accelerator.find('+', start + 1);  // the key itself may be "+"
        std::string part = accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) {
            // GTK looks keys up by name, so the comma has to be spelled out: "CmdOrCtrl+," gives
            // "<Control>comma". Single letters are put in lower case and longer key names pass
            // unchanged.
            if (part == ",") part = "comma";
            else if (part.size() == 1) part = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))));
            return out + part;
        }
        // The four spellings of Control mean the same here; a modifier outside this list adds
        // nothing to the result.
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") out += "<Control>";
        else if (part == "Shift") out += "<Shift>";
        else if (part == "Alt") out += "<Alt>";
        start = plus + 1;
    }
}

// Writes the shortcut on the item's label without touching an accelerator group, so the key press
// still reaches the page. `item` must come from gtk_menu_item_new_with_label, whose child is the
// GtkAccelLabel the cast expects.
void show_shortcut(GtkWidget* item, const char* accelerator) {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    gtk_accelerator_parse(accelerator, &key, &modifiers);
    // gtk_accelerator_parse sets the key to 0 when it cannot read the text.
    if (key == 0) return;
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, modifiers);
}

GtkWidget* render_item(const MenuItem& item, const std::shared_ptr<MenuHost>& host, GtkAccelGroup* accelerators) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    // The route now belongs to the closure, which releases it through free_route.
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemRoute{host, item.id},
                          free_route<ItemRoute>, GConnectFlags(0));
    if (item.accelerator) {
        guint key = 0;
        GdkModifierType modifiers = GdkModifierType(0);
        gtk_accelerator_parse(gtk_accelerator_text(*item.accelerator).c_str(), &key, &modifiers);
        // Unlike the standard items' shortcuts, this one is registered: the key emits "activate"
        // and so takes the same path as a click. An accelerator GTK cannot parse is left off and
        // the item still works by mouse.
        if (key != 0) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    }
    return widget;
}

// Returns null for a kind that has no counterpart here, which render_submenu skips. The model's
// own label, when given, replaces the default one. The route keeps the address of `window` but its
// own copy of `about`.
GtkWidget* render_standard(const StandardMenuItem& item, WebWindow& window, const AboutMetadata& about) {
    StandardLook look = standard_look(item.kind);
    if (!look.label) return nullptr;
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label ? item.label->c_str() : look.label);
    if (look.shown_shortcut) show_shortcut(widget, look.shown_shortcut);
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_standard_activate), new StandardRoute{&window, item.kind, about},
                          free_route<StandardRoute>, GConnectFlags(0));
    return widget;
}

// Builds the list of one submenu and returns the title item that opens it, for the caller to put
// in the bar. Separators are added so that none comes first, last or next to another, even where
// items were left out.
GtkWidget* render_submenu(const Submenu& submenu, WebWindow& window, const AppMenu& menu,
                          const std::shared_ptr<MenuHost>& host, GtkAccelGroup* accelerators) {
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accelerators);
    bool last_was_separator = true;  // no separator at the top
    GtkWidget* trailing_separator = nullptr;
    for (const auto& element : submenu.elements) {
        GtkWidget* widget = nullptr;
        if (auto* item = std::get_if<MenuItem>(&element)) {
            widget = render_item(*item, host, accelerators);
        } else if (auto* standard = std::get_if<StandardMenuItem>(&element)) {
            widget = render_standard(*standard, window, menu.about);
        } else if (!last_was_separator) {
            widget = gtk_separator_menu_item_new();
        }
        // Skipping before the state below is updated is what merges separators around an omitted
        // item: with About, separator, Services, separator, Hide, the second separator still finds
        // the first as its predecessor and is dropped.
        if (!widget) continue;
        last_was_separator = std::holds_alternative<MenuSeparator>(element);
        trailing_separator = last_was_separator ? widget : nullptr;
        gtk_menu_shell_append(GTK_MENU_SHELL(list), widget);
    }
    // Still set when no item followed the last separator, for example when the items after it were
    // all left out; destroying the widget also takes it out of the list.
    if (trailing_separator) gtk_widget_destroy(trailing_separator);
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), list);
    return title;
}

// Tasks spawned through the host hold it, and may outlive the application: it reaches the
// application through its presence, and the tasks' end of it (open_url) only briefly.
class DesktopMenuHost final : public MenuHost {
public:
    DesktopMenuHost(std::shared_ptr<AppPresence> presence, std::function<void()> start_update_check)
        : m_presence(std::move(presence)), m_start_update_check(std::move(start_update_check)) {}

    Result<void> show_main_window() override {
        DesktopApp* app = TRY(app_on_main_thread());
        return halvo::show_main_window(*app);
    }
    Result<void> open_settings_window(const std::string& tab) override {
        DesktopApp* app = TRY(app_on_main_thread());
        return halvo::open_settings_window(*app, tab);
    }
    // Having no main window counts as success, since there is nothing left to close.
    Result<void> close_main_window() override {
        DesktopApp* app = TRY(app_on_main_thread());
        if (WebWindow* window = app->shell()->find_window("main")) window->close();
        return {};
    }
    // prepare_quit runs before the exit is requested. With a shell the exit goes through it with
    // code 0; without one the process ends here directly.
    void quit() override {
        DesktopApp* app = m_presence->app_on_main_thread();
        if (!app) return;
        prepare_quit(*app);
        if (app->shell()) app->shell()->request_exit(0);
        else std::exit(0);
    }
    // A missing main window is an error here, unlike in close_main_window, so the caller learns
    // that the event was not delivered.
    Result<void> emit_to_main(std::string_view event, const nlohmann::ordered_json& payload) override {
        DesktopApp* app = TRY(app_on_main_thread());
        if (!app->shell()->find_window("main")) return Error("no main window");
        app->shell()->emit_to("main", std::string(event), payload.dump());
        return {};
    }
    void start_update_check() override {
        if (m_start_update_check) m_start_update_check();
    }
    // When the presence yields no application the task is dropped, and the caller is not told.
    void spawn(std::function<void()> task) override {
        if (DesktopApp* app = m_presence->app_on_main_thread()) app->shell()->workers().submit(std::move(task));
    }
    Result<void> open_url(const std::string& url) override {
        std::shared_ptr<Opener> opener;
        // Just the opener's shared pointer is copied while the presence lends the application. The
        // URL is opened afterwards, when the copy keeps the opener alive without holding on to the
        // application.
        m_presence->with_app([&opener](DesktopApp& app) { opener = app.opener; });
        if (!opener) return Error(k_application_gone);
        return opener->open_url(url);
    }

private:
    static constexpr const char* k_application_gone = "the application has ended";

    // Turns a null application into an error, so that TRY in the methods above returns it to their
    // caller.
    Result<DesktopApp*> app_on_main_thread() const {
        if (DesktopApp* app = m_presence->app_on_main_thread()) return app;
        return Error(k_application_gone);
    }

    std::shared_ptr<AppPresence> m_presence;
    std::function<void()> m_start_update_check;
};

}  // namespace

// One accelerator group serves all submenus and goes to the window together with the bar, which is
// what makes the registered keys work there.
void attach_menu_bar(WebWindow& window, const AppMenu& menu, std::shared_ptr<MenuHost> host) {
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu.submenus) {
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), render_submenu(submenu, window, menu, host, accelerators));
    }
    window.set_menu_bar(bar, accelerators);
    // Gives up the reference from gtk_accel_group_new; it comes last because the submenus and the
    // window need the group until then.
    g_object_unref(accelerators);
}

Result<void> install_app_menu(DesktopApp& app, const AppMenu& menu) {
    // Stored before the window is looked up, because attach_app_menu reads the menu from `app` and
    // a main window made later needs it too. Without a shell or a window, storing it is all that
    // happens, and that is a success.
    app.app_menu = menu;
    if (!app.shell()) return {};
    if (WebWindow* window = app.shell()->find_window("main")) attach_app_menu(app, *window);
    return {};
}

void attach_app_menu(DesktopApp& app, WebWindow& window) {
    // Callers may pass any window: one that is not the main one is left alone. `menu_host` must be
    // set beforehand too, or no bar is attached.
    if (window.label() != "main" || !app.app_menu || !app.menu_host) return;
    attach_menu_bar(window, *app.app_menu, app.menu_host);
}

std::shared_ptr<MenuHost> desktop_menu_host(DesktopApp& app, std::function<void()> start_update_check) {
    // The host is given the presence and not the reference to `app`, as it may outlive the
    // application.
    return std::make_shared<DesktopMenuHost>(app.presence(), std::move(start_update_check));
}

}  // namespace halvo
