// The application menu as a model: eight submenus of items, the platform's standard items and
// separators, built whole from the menu state the main window's page reports. The shell renders
// the model natively (a menu bar on the main window); the model itself needs no display, so the
// command-line tool and tests build it the same way.
//
// The menu is never edited in place: every change builds a new model and installs it whole.
//
// Threads: the builders are plain functions (any thread). build_app_menu hands the finished model
// to the shell's installer, which does its work on the main thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "state/app_menu_state.h"

namespace halvo {

class AppHandle;
struct AppState;

// An item the application handles itself: choosing it calls the menu listener with `id`.
struct MenuItem {
    std::string id;     // "menu.file.new-note"
    std::string label;
    std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+N"; none: no shortcut
    bool enabled = true;
    bool operator==(const MenuItem&) const = default;
};

// Items whose action the platform supplies.
enum class StandardItemKind { About, Services, Hide, HideOthers, ShowAll, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Zoom };

struct StandardMenuItem {
    StandardItemKind kind;
    std::optional<std::string> label;  // none: the platform's own label
    bool operator==(const StandardMenuItem&) const = default;
};

struct MenuSeparator {
    bool operator==(const MenuSeparator&) const = default;
};

using MenuElement = std::variant<MenuItem, StandardMenuItem, MenuSeparator>;

// Always enabled.
struct Submenu {
    std::string title;
    std::vector<MenuElement> elements;
};

// What the About item shows.
struct AboutMetadata {
    std::string name;                      // "Halvo"
    std::string version;                   // the application's version
    std::optional<std::string> copyright;  // when the build carries one
    std::string website;                   // the documentation site
    std::string website_label;             // "Documentation"
};

struct AppMenu {
    std::vector<Submenu> submenus;  // Halvo, File, Edit, View, Notes, Format, Window, Help
    AboutMetadata about;
};

MenuItem build_menu_item(std::string id, std::string label, std::optional<std::string> accelerator, bool enabled);

// The submenus the Parts of the shell build one by one; `state` gives the enable and label rules.
Submenu build_notes_menu(const AppMenuState& state);
Submenu build_format_menu(bool enabled);
Submenu build_window_menu();
Submenu build_help_menu();

AboutMetadata about_metadata();

// The whole menu for `state`, the eight submenus in order.
AppMenu app_menu_model(const AppMenuState& state);

// Reads the stored menu state (all flags false when its lock is poisoned), builds the model and
// installs it through the handle's install_app_menu hook (skipped when the hook is empty: no
// window in this process). Error: the installer's, unchanged; the menu installed before stays.
Result<void> build_app_menu(AppHandle& app, AppState& state);

// The page's report, as a JSON object (each of the seven keys optional, a boolean; other keys
// ignored) or a JSON array (up to seven booleans in field order). Errors (the reader's reason):
// "invalid type: {found}, expected a boolean", "invalid type: {found}, expected struct
// AppMenuState", "invalid length {n}, expected fewer elements in array".
struct JsonNode;
Result<AppMenuState> app_menu_state_from_json(const JsonNode& node);

}  // namespace halvo
