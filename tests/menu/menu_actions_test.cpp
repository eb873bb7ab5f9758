/*
 * Menu ids are handed to on_menu_event with a host that records calls, and the recorded list is
 * compared as a whole, so order and extra calls both matter. Ids lead to one of three shapes: a
 * direct host call, a spawned task that opens a web page, or showing the main window and then
 * emitting an action to it. Spawned tasks are held back until run_tasks, which lets the tests see
 * what happens before and after the listener returns. The remaining tests cover unknown ids and
 * hosts whose calls fail.
 */
#include "menu/menu_actions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "menu/app_menu.h"
#include "menu/help_links.h"

namespace halvo {
namespace {

// Records every call in order; spawned tasks run when the test says so.
class RecordingHost final : public MenuHost {
public:
    Result<void> show_main_window() override { return record("show-main", fail_windows); }
    Result<void> open_settings_window(const std::string& tab) override { return record("settings:" + tab, fail_windows); }
    Result<void> close_main_window() override { return record("close-main", fail_windows); }
    void quit() override { (void)record("quit", false); }
    Result<void> emit_to_main(std::string_view event, const nlohmann::ordered_json& payload) override {
        // The payload is dumped with its keys in the order they were added, so a format action
        // must put kind before command to match the tables.
        return record("emit-main:" + std::string(event) + " " + payload.dump(), fail_emit);
    }
    void start_update_check() override { (void)record("update-check", false); }
    void spawn(std::function<void()> task) override {
        (void)record("spawn", false);
        // The task is kept and not run, so "spawn" is recorded before anything the task itself
        // does.
        tasks.push_back(std::move(task));
    }
    // Opening a page fails on every call, so each help row also shows that this error is
    // swallowed.
    Result<void> open_url(const std::string& url) override { return record("open:" + url, true); }

    void run_tasks() {
        // The list is moved out first, so a task that spawns another adds to a fresh list and does
        // not disturb this loop. The moved tasks are destroyed when the function ends, which also
        // drops whatever they hold.
        auto pending = std::move(tasks);
        for (auto& task : pending) task();
    }

    std::vector<std::string> calls;
    std::vector<std::function<void()>> tasks;
    // Both flags are off by default; each turns the results of its group of calls into errors
    // without hiding the calls from the record.
    bool fail_windows = false;
    bool fail_emit = false;

private:
    Result<void> record(std::string call, bool fail) {
        // The call is recorded before the failure is returned, so refused calls still show in the
        // list.
        calls.push_back(std::move(call));
        if (fail) return Error("refused");
        return {};
    }
};

// Each id gets a fresh host, so calls cannot carry over between rows. Tasks are run before the
// list is returned, which is why help rows hold both the spawn and the open.
std::vector<std::string> calls_for(std::string_view id) {
    auto host = std::make_shared<RecordingHost>();
    on_menu_event(host, id);
    host->run_tasks();
    return host->calls;
}

std::string emitted(const char* payload) { return std::string("emit-main:halvo://menu-action ") + payload; }

TEST(OnMenuEvent, EachIdHasItsAction) {
    using Calls = std::vector<std::string>;
    struct Case { const char* id; Calls calls; };
    // The action names cannot be derived from the ids: "heading" sends cycleHeading,
    // "numbered-list" sends toggleOrderedList and "quote" sends toggleBlockquote. Apart from
    // bringing all to the front, rows that start with "show-main" go on to emit their action, in
    // that order.
    const Case cases[] = {
        {"menu.app.check-for-updates", {"update-check"}},
        {"menu.app.settings", {"settings:general"}},
        {"menu.app.quit", {"quit"}},
        {"menu.file.close-window", {"close-main"}},
        {"menu.window.bring-all-to-front", {"show-main"}},
        {"menu.help.documentation", {"spawn", "open:" + documentation_url()}},
        {"menu.help.changelog", {"spawn", "open:" + website_page_url("/changelog")}},
        {"menu.help.privacy", {"spawn", "open:" + website_page_url("/privacy")}},
        {"menu.file.new-note", {"show-main", emitted(R"({"kind":"newNote"})")}},
        {"menu.file.new-conversation", {"show-main", emitted(R"({"kind":"newConversation"})")}},
        {"menu.file.close-note", {"show-main", emitted(R"({"kind":"closeNote"})")}},
        {"menu.edit.save-note", {"show-main", emitted(R"({"kind":"saveNote"})")}},
        {"menu.edit.toggle-note-edit", {"show-main", emitted(R"({"kind":"toggleNoteEdit"})")}},
        {"menu.view.focus-composer", {"show-main", emitted(R"({"kind":"focusComposer"})")}},
        {"menu.view.search-notes", {"show-main", emitted(R"({"kind":"searchNotes"})")}},
        {"menu.view.toggle-sidebar", {"show-main", emitted(R"({"kind":"toggleSidebar"})")}},
        {"menu.view.command-palette", {"show-main", emitted(R"({"kind":"commandPalette"})")}},
        {"menu.view.maintenance", {"show-main", emitted(R"({"kind":"maintenance"})")}},
        {"menu.view.keyboard-shortcuts", {"show-main", emitted(R"({"kind":"keyboardShortcuts"})")}},
        {"menu.notes.today", {"show-main", emitted(R"({"kind":"todayJournal"})")}},
        {"menu.notes.tasks", {"show-main", emitted(R"({"kind":"tasks"})")}},
        {"menu.notes.back", {"show-main", emitted(R"({"kind":"back"})")}},
        {"menu.notes.archive-completed-tasks", {"show-main", emitted(R"({"kind":"archiveCompletedTasks"})")}},
        {"menu.notes.archive-note", {"show-main", emitted(R"({"kind":"archiveNote"})")}},
        {"menu.format.heading", {"show-main", emitted(R"({"kind":"format","command":"cycleHeading"})")}},
        {"menu.format.bold", {"show-main", emitted(R"({"kind":"format","command":"toggleBold"})")}},
        {"menu.format.italic", {"show-main", emitted(R"({"kind":"format","command":"toggleItalic"})")}},
        {"menu.format.inline-code", {"show-main", emitted(R"({"kind":"format","command":"toggleInlineCode"})")}},
        {"menu.format.link", {"show-main", emitted(R"({"kind":"format","command":"insertLink"})")}},
        {"menu.format.wiki-link", {"show-main", emitted(R"({"kind":"format","command":"wrapWikiLink"})")}},
        {"menu.format.attachment-link", {"show-main", emitted(R"({"kind":"format","command":"insertAttachmentLink"})")}},
        {"menu.format.bullet-list", {"show-main", emitted(R"({"kind":"format","command":"toggleBulletList"})")}},
        {"menu.format.numbered-list", {"show-main", emitted(R"({"kind":"format","command":"toggleOrderedList"})")}},
        {"menu.format.task-list", {"show-main", emitted(R"({"kind":"format","command":"toggleTaskList"})")}},
        {"menu.format.quote", {"show-main", emitted(R"({"kind":"format","command":"toggleBlockquote"})")}},
        {"menu.format.code-block", {"show-main", emitted(R"({"kind":"format","command":"insertCodeBlock"})")}},
        {"menu.format.table", {"show-main", emitted(R"({"kind":"format","command":"insertTable"})")}},
    };
    // Every id of the menu has a row, and nothing else does.
    std::set<std::string> model_ids, table_ids;
    for (const auto& submenu : app_menu_model({}).submenus)
        for (const auto& element : submenu.elements)
            if (auto* item = std::get_if<MenuItem>(&element)) model_ids.insert(item->id);
    for (const auto& c : cases) table_ids.insert(c.id);
    // Comparing the sets in full fails both for a menu item without an action row and for a row
    // whose item has gone from the menu.
    EXPECT_EQ(model_ids, table_ids);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(calls_for(c.id), c.calls);
    }
}

TEST(OnMenuEvent, UnknownAndWrongCaseIdsDoNothing) {
    // Ids must match exactly: other letter case, a trailing space, a bare prefix and an id from
    // outside this menu are all ignored without a call.
    for (const char* id : {"", "menu.file.New-Note", "MENU.APP.QUIT", "menu.file.new-note ", "menu.app", "tray-quit"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(calls_for(id).empty());
    }
}

TEST(OnMenuEvent, FailuresAreSwallowedAndTheEventIsSentAnyway) {
    auto host = std::make_shared<RecordingHost>();
    // With both flags set, every window call and every emit returns an error, and on_menu_event
    // has no result through which to report one.
    host->fail_windows = true;
    host->fail_emit = true;
    on_menu_event(host, "menu.notes.tasks");
    on_menu_event(host, "menu.app.settings");
    on_menu_event(host, "menu.help.privacy");
    host->run_tasks();
    // The action is emitted although showing the window failed, and the settings failure does not
    // hinder the next event. The open comes last because the task runs only once run_tasks is
    // called.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"show-main", emitted(R"({"kind":"tasks"})"), "settings:general",
                                                     "spawn", "open:" + website_page_url("/privacy")}));
}

TEST(OnMenuEvent, HelpLinksLeaveTheListenerBeforeTheyOpen) {
    auto host = std::make_shared<RecordingHost>();
    on_menu_event(host, "menu.help.documentation");
    // When the listener returns, the link has only been queued; opening it is left to the task.
    EXPECT_EQ(host->calls, std::vector<std::string>{"spawn"});
    host->run_tasks();  // the task holds the host: running it breaks the cycle
}

}  // namespace
}  // namespace halvo
