/*
 * Turns the id of a chosen menu item into one action on the host. An id found in the table becomes
 * a MenuAction, which is shaped into JSON and sent to the main window's page; the remaining known
 * ids call the host directly, and an unknown id falls through with no effect. Help pages go
 * through a spawned task, so the listener does not wait for the system's handler. The code keeps
 * no mutable state.
 */
#include "menu/menu_actions.h"

#include <array>
#include <utility>

#include "menu/help_links.h"

namespace halvo {

namespace {

struct IdAction {
    std::string_view id;
    std::string_view kind;
    std::string_view command;  // empty: no command
};

// The size must equal the number of rows: a larger one would add rows with an empty id, which an
// empty id would then match, and a smaller one does not compile.
constexpr std::array<IdAction, 29> k_emitting_ids{{
    {"menu.file.new-note", "newNote", ""},
    {"menu.file.new-conversation", "newConversation", ""},
    {"menu.file.close-note", "closeNote", ""},
    {"menu.edit.save-note", "saveNote", ""},
    {"menu.edit.toggle-note-edit", "toggleNoteEdit", ""},
    {"menu.view.focus-composer", "focusComposer", ""},
    {"menu.view.search-notes", "searchNotes", ""},
    {"menu.view.toggle-sidebar", "toggleSidebar", ""},
    {"menu.view.command-palette", "commandPalette", ""},
    {"menu.view.maintenance", "maintenance", ""},
    {"menu.view.keyboard-shortcuts", "keyboardShortcuts", ""},
    {"menu.notes.today", "todayJournal", ""},
    {"menu.notes.tasks", "tasks", ""},
    {"menu.notes.back", "back", ""},
    {"menu.notes.archive-completed-tasks", "archiveCompletedTasks", ""},
    {"menu.notes.archive-note", "archiveNote", ""},
    {"menu.format.heading", "format", "cycleHeading"},
    {"menu.format.bold", "format", "toggleBold"},
    {"menu.format.italic", "format", "toggleItalic"},
    {"menu.format.inline-code", "format", "toggleInlineCode"},
    {"menu.format.link", "format", "insertLink"},
    {"menu.format.wiki-link", "format", "wrapWikiLink"},
    {"menu.format.attachment-link", "format", "insertAttachmentLink"},
    {"menu.format.bullet-list", "format", "toggleBulletList"},
    {"menu.format.numbered-list", "format", "toggleOrderedList"},
    {"menu.format.task-list", "format", "toggleTaskList"},
    {"menu.format.quote", "format", "toggleBlockquote"},
    {"menu.format.code-block", "format", "insertCodeBlock"},
    {"menu.format.table", "format", "insertTable"},
}};

}  // namespace

// Bold gives {"kind":"format","command":"toggleBold"}, while a new note gives {"kind":"newNote"}:
// the command key is left out, not set to null. The ordered type keeps kind first.
nlohmann::ordered_json menu_action_json(const MenuAction& action) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["kind"] = action.kind;
    if (action.command) payload["command"] = *action.command;
    return payload;
}

std::optional<MenuAction> menu_action_for_id(std::string_view id) {
    for (const auto& entry : k_emitting_ids) {
        if (entry.id != id) continue;
        MenuAction action{std::string(entry.kind), std::nullopt};
        // The table's empty command becomes an absent one here, which is what keeps the key out of
        // the payload.
        if (!entry.command.empty()) action.command = std::string(entry.command);
        return action;
    }
    return std::nullopt;
}

// Showing comes first because it creates the window when there is none, and the event goes to that
// window alone. The event is sent even when showing failed.
void emit_menu_action(MenuHost& host, const MenuAction& action) {
    (void)host.show_main_window();
    (void)host.emit_to_main(k_menu_action_event, menu_action_json(action));
}

void open_help_link(const std::shared_ptr<MenuHost>& host, std::string url) {
    // The task holds its own reference to the host and owns the address, so both outlive this
    // call.
    host->spawn([host, url = std::move(url)] { (void)host->open_url(url); });
}

void on_menu_event(const std::shared_ptr<MenuHost>& host, std::string_view id) {
    // The table is asked first, so an id listed there never reaches the branches below.
    if (auto action = menu_action_for_id(id)) {
        emit_menu_action(*host, *action);
    } else if (id == "menu.app.check-for-updates") {
        host->start_update_check();
    } else if (id == "menu.app.settings") {
        (void)host->open_settings_window("general");
    } else if (id == "menu.app.quit") {
        host->quit();
    } else if (id == "menu.file.close-window") {
        (void)host->close_main_window();
    } else if (id == "menu.window.bring-all-to-front") {
        (void)host->show_main_window();
    } else if (id == "menu.help.documentation") {
        open_help_link(host, documentation_url());
    } else if (id == "menu.help.changelog") {
        open_help_link(host, website_page_url("/changelog"));
    } else if (id == "menu.help.privacy") {
        open_help_link(host, website_page_url("/privacy"));
    }
}

}  // namespace halvo
