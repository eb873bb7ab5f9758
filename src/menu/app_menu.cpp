/*
 * Builds the application's menu bar as plain data and hands it on for display. build_app_menu
 * copies the flags from the shared state, app_menu_model turns them into submenus and the About
 * data, and an install hook receives the result. Labels and enabled flags are worked out from that
 * copy, so a later change of flags shows only after another build. app_menu_state_from_json reads
 * such flags from JSON but does not store them.
 */
#include "menu/app_menu.h"

#include <array>

#include "context/app_context.h"
#include "core/json_reader.h"
#include "menu/help_links.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace halvo {

namespace {

MenuElement standard(StandardItemKind kind, std::optional<std::string> label = std::nullopt) {
    return StandardMenuItem{kind, std::move(label)};
}

MenuElement separator() { return MenuSeparator{}; }

MenuElement item(std::string id, std::string label, std::optional<std::string> accelerator, bool enabled) {
    return build_menu_item(std::move(id), std::move(label), std::move(accelerator), enabled);
}

// Takes no flags: Settings, the update check and Quit stay enabled while mainReady is false.
Submenu build_application_submenu() {
    return {"Halvo",
            {standard(StandardItemKind::About, "About Halvo"),
             item("menu.app.check-for-updates", "Check for Updates...", std::nullopt, true),
             separator(),
             item("menu.app.settings", "Settings...", "CmdOrCtrl+,", true),
             separator(),
             standard(StandardItemKind::Services),
             separator(),
             standard(StandardItemKind::Hide, "Hide Halvo"),
             standard(StandardItemKind::HideOthers, "Hide Others"),
             standard(StandardItemKind::ShowAll),
             separator(),
             item("menu.app.quit", "Quit Halvo", "CmdOrCtrl+Q", true)}};
}

// Close Window ignores mainReady, so it is offered even before the page is ready; the other
// entries wait for it.
Submenu build_file_menu(const AppMenuState& s) {
    bool ready = s.mainReady;
    return {"File",
            {item("menu.file.new-note", "New Note", "CmdOrCtrl+N", ready),
             item("menu.file.new-conversation", "New Conversation", "CmdOrCtrl+Shift+N", ready),
             separator(),
             item("menu.file.close-note", "Close Note", std::nullopt, ready && s.hasActiveNote),
             item("menu.file.close-window", "Close Window", "CmdOrCtrl+W", true)}};
}

// One entry both starts and ends editing: its id stays and only its label changes. With mainReady
// and hasActiveNote true and noteIsEditing false, it reads "Edit Current Note" and is enabled,
// while Save Note is disabled.
Submenu build_edit_menu(const AppMenuState& s) {
    bool ready = s.mainReady;
    return {"Edit",
            {standard(StandardItemKind::Undo),
             standard(StandardItemKind::Redo),
             separator(),
             standard(StandardItemKind::Cut),
             standard(StandardItemKind::Copy),
             standard(StandardItemKind::Paste),
             standard(StandardItemKind::SelectAll),
             separator(),
             item("menu.edit.save-note", "Save Note", "CmdOrCtrl+S", ready && s.noteIsEditing),
             item("menu.edit.toggle-note-edit", s.noteIsEditing ? "Finish Editing" : "Edit Current Note", "CmdOrCtrl+E",
                  ready && s.hasActiveNote)}};
}

// The sidebar label names what a click will do, not the present state: with sidebarOpen true it
// reads "Hide Sidebar".
Submenu build_view_menu(const AppMenuState& s) {
    bool ready = s.mainReady;
    return {"View",
            {item("menu.view.focus-composer", "Focus Composer", "CmdOrCtrl+L", ready),
             item("menu.view.search-notes", "Search Notes", std::nullopt, ready),
             separator(),
             item("menu.view.toggle-sidebar", s.sidebarOpen ? "Hide Sidebar" : "Show Sidebar", std::nullopt, ready),
             separator(),
             // The shortcuts in these two labels belong to the page; the menu registers none.
             item("menu.view.command-palette", "Command Palette (Cmd/Ctrl+K)", std::nullopt, ready),
             item("menu.view.maintenance", "Maintenance Review", std::nullopt, ready),
             item("menu.view.keyboard-shortcuts", "Keyboard Shortcuts (?)", std::nullopt, ready)}};
}

// Copies the stored flags; a poisoned lock reads as all false and does not stop the build.
AppMenuState stored_flags(AppState& state) {
    // Working on a copy means that the menu is not built inside this callback. With the flags all
    // false, entries that need mainReady are disabled, but the menu still has its full set of
    // entries.
    return state.menu_state.with_even_if_poisoned(
        [](AppMenuState& flags, bool poisoned) { return poisoned ? AppMenuState{} : flags; });
}

}  // namespace

MenuItem build_menu_item(std::string id, std::string label, std::optional<std::string> accelerator, bool enabled) {
    return MenuItem{std::move(id), std::move(label), std::move(accelerator), enabled};
}

// Archive Completed Tasks looks at activeNoteIsTasks and not at hasActiveNote, so whoever sets the
// flags must keep the two in step.
Submenu build_notes_menu(const AppMenuState& s) {
    bool ready = s.mainReady;
    return {"Notes",
            {item("menu.notes.today", "Today's Journal", "CmdOrCtrl+J", ready),
             item("menu.notes.tasks", "Tasks", "CmdOrCtrl+Shift+T", ready),
             separator(),
             item("menu.notes.back", "Back", std::nullopt, ready && s.canGoBack),
             separator(),
             item("menu.notes.archive-completed-tasks", "Archive Completed Tasks", std::nullopt, ready && s.activeNoteIsTasks),
             item("menu.notes.archive-note", "Archive Note", std::nullopt, ready && s.hasActiveNote)}};
}

// One switch covers the whole submenu. The action is the tail of the id, so "bold" gives
// "menu.format.bold", and renaming an action changes the entry's id.
Submenu build_format_menu(bool enabled) {
    auto format = [enabled](const char* action, const char* label) {
        return item(std::string("menu.format.") + action, label, std::nullopt, enabled);
    };
    return {"Format",
            {format("heading", "Heading"), separator(), format("bold", "Bold"), format("italic", "Italic"),
             format("inline-code", "Inline Code"), separator(), format("link", "Link"), format("wiki-link", "Wiki Link"),
             format("attachment-link", "Attachment Link"), separator(), format("bullet-list", "Bullet List"),
             format("numbered-list", "Numbered List"), format("task-list", "Task List"), format("quote", "Quote"),
             separator(), format("code-block", "Code Block"), format("table", "Table")}};
}

Submenu build_window_menu() {
    return {"Window",
            {standard(StandardItemKind::Minimize), standard(StandardItemKind::Zoom, "Zoom"), separator(),
             item("menu.window.bring-all-to-front", "Bring All to Front", std::nullopt, true)}};
}

Submenu build_help_menu() {
    return {"Help",
            {item("menu.help.documentation", "Halvo Documentation", std::nullopt, true),
             item("menu.help.changelog", "Changelog", std::nullopt, true),
             item("menu.help.privacy", "Privacy", std::nullopt, true)}};
}

AboutMetadata about_metadata() {
    AppContext context = build_app_context();
    return AboutMetadata{"Halvo", context.package.version, context.copyright, documentation_url(), "Documentation"};
}

AppMenu app_menu_model(const AppMenuState& s) {
    AppMenu menu;
    // The list order is the order of the submenus in the model. Format needs both flags, so its
    // commands are off while a note is only being read.
    menu.submenus = {build_application_submenu(), build_file_menu(s), build_edit_menu(s), build_view_menu(s),
                     build_notes_menu(s), build_format_menu(s.mainReady && s.noteIsEditing), build_window_menu(),
                     build_help_menu()};
    menu.about = about_metadata();
    return menu;
}

Result<void> build_app_menu(AppHandle& app, AppState& state) {
    AppMenu menu = app_menu_model(stored_flags(state));
    // Without an install hook the call succeeds and installs nothing, so a host with no menu bar
    // need not supply one.
    if (!app.hooks().install_app_menu) return {};
    return app.hooks().install_app_menu(menu);
}

Result<AppMenuState> app_menu_state_from_json(const JsonNode& node) {
    AppMenuState out;
    // Position i here and in k_keys must stand for the same flag. The order is also the input
    // format for arrays, so reordering both lists together still changes what an array means.
    std::array<bool*, 7> fields{&out.mainReady, &out.hasActiveNote, &out.noteIsEditing, &out.activeNoteIsTasks,
                                &out.canGoBack,  &out.sidebarOpen,   &out.isRunning};
    static constexpr std::array<const char*, 7> k_keys{"mainReady", "hasActiveNote", "noteIsEditing",
                                                       "activeNoteIsTasks", "canGoBack", "sidebarOpen", "isRunning"};
    auto read_bool = [](const JsonNode& value, bool& target) -> Result<void> {
        // Nothing is converted: 0, 1, "true" and null are refused.
        if (value.kind != JsonNode::Kind::Boolean) return Error("invalid type: " + value.describe() + ", expected a boolean");
        target = value.boolean;
        return {};
    };
    if (node.kind == JsonNode::Kind::Array) {
        // Must come before the loop, which indexes fields by input position. A shorter array is
        // accepted: [true, true] sets mainReady and hasActiveNote and leaves the other five at
        // their defaults.
        if (node.elements.size() > fields.size()) {
            return Error("invalid length " + std::to_string(node.elements.size()) + ", expected fewer elements in array");
        }
        for (size_t i = 0; i < node.elements.size(); ++i) TRY(read_bool(node.elements[i], *fields[i]));
        return out;
    }
    if (!node.is_object()) return Error("invalid type: " + node.describe() + ", expected struct AppMenuState");
    // Walks the known keys, not the input, so unknown members are ignored and the first error
    // reported follows key order.
    for (size_t i = 0; i < fields.size(); ++i) {
        std::vector<const JsonNode*> found;
        for (const auto& member : node.members)
            if (member.key == k_keys[i]) found.push_back(member.value.get());
        // Checked before the value is read, so a key given twice is an error even when both values
        // agree. A missing key keeps its default.
        if (found.size() > 1) return Error(std::string("duplicate field `") + k_keys[i] + "`");
        if (found.size() == 1) TRY(read_bool(*found.front(), *fields[i]));
    }
    return out;
}

}  // namespace halvo
