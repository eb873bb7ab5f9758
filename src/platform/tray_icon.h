// A status-bar icon with a menu, on AppIndicator (StatusNotifierItem). AppIndicator reports no
// clicks on the icon itself: everything goes through the menu. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace halvo {

struct TrayMenuItem {
    std::string id;     // empty for a separator
    std::string label;
};

struct TraySpec {
    std::string id;       // "halvo-main-tray"
    std::string tooltip;  // shown as the indicator's title
    std::string icon_png; // PNG bytes; empty: the theme's generic icon
    std::filesystem::path icon_dir;  // where the icon file is written for the indicator to read
    std::vector<TrayMenuItem> items;
    std::function<void(const std::string& item_id)> on_item;
};

class TrayIcon {
public:
    // Errors: writing the icon file.
    static Result<std::unique_ptr<TrayIcon>> create(TraySpec spec);
    ~TrayIcon();  // removes the icon
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    const std::string& id() const { return m_spec.id; }
    const TraySpec& spec() const { return m_spec; }

private:
    explicit TrayIcon(TraySpec spec) : m_spec(std::move(spec)) {}
    static void on_activate(void* item, void* data);

    TraySpec m_spec;
    void* m_indicator = nullptr;  // AppIndicator*
    void* m_menu = nullptr;       // GtkWidget* (GtkMenu)
};

}  // namespace halvo
