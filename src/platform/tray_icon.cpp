/*
 * Puts an AppIndicator in the status bar and routes clicks on its menu to one callback. create
 * writes the icon file, then builds the indicator and a menu whose labelled items carry the tray's
 * pointer and their own id; on_activate passes that id to on_item. The tray holds a reference to
 * the indicator and one to the menu until its destructor.
 */
#include "platform/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/write_atomic.h"

namespace halvo {

namespace {

struct ItemData {
    TrayIcon* tray;
    std::string id;
};

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

}  // namespace

void TrayIcon::on_activate(void*, void* data) {
    auto* item = static_cast<ItemData*>(data);
    if (item->tray->m_spec.on_item) item->tray->m_spec.on_item(item->id);
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TraySpec spec) {
    std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(spec)));
    const TraySpec& s = tray->m_spec;
    std::string icon_name = "application-x-executable";
    if (!s.icon_png.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(s.icon_dir, ec);
        if (ec) return Error(ec.message()).context("creating " + s.icon_dir.string());
        TRY(write_atomic(s.icon_dir / (s.id + ".png"), s.icon_png));
        // The indicator looks the file up by name in the theme path set below: id
        // "halvo-main-tray" is written as halvo-main-tray.png and named without the extension.
        icon_name = s.id;
    }
    auto* indicator = app_indicator_new(s.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!s.icon_png.empty()) app_indicator_set_icon_theme_path(indicator, s.icon_dir.c_str());
    app_indicator_set_title(indicator, s.tooltip.c_str());

    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : s.items) {
        GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
        if (!entry.id.empty()) {
            // The tray's address stays the same when the unique_ptr moves to the caller. GObject
            // frees the data with the signal connection.
            g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemData{tray.get(), entry.id},
                                  free_item_data, GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // Takes over the floating reference, so the menu lives until the destructor unrefs it.
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray->m_indicator = indicator;
    tray->m_menu = menu;
    return tray;
}

TrayIcon::~TrayIcon() {
    if (m_indicator) {
        app_indicator_set_status(static_cast<AppIndicator*>(m_indicator), APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
    }
    if (m_menu) {
        gtk_widget_destroy(static_cast<GtkWidget*>(m_menu));
        g_object_unref(m_menu);
    }
}

}  // namespace halvo
