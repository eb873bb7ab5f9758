// The page and task commands through the dispatcher, on a real vault and index database.
#include "commands/page_commands.h"

#include <map>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "commands/task_commands.h"
#include "core/text_trim.h"
#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"
#include "support/title_link_vault.h"

namespace halvo::testing {
namespace {

using nlohmann::json;

// Puts both command sets on the vault and database of NotesFixture. Tests write files first and
// then call sync(), because the commands that read pages and tasks answer from the index.
class PageCommandsTest : public NotesFixture {
protected:
    PageCommandsTest() {
        register_page_commands(m_table);
        register_task_commands(m_table);
        m_app.app->states().manage(m_state);
        // Preserved layout: files keep their bytes, page ids come from paths.
        write(".obsidian/app.json", "{}");
    }
    // The clock is shared by the whole process, so a test that fixes the time must not pass it on
    // to the next one.
    ~PageCommandsTest() override { set_notes_clock(nullptr); }

    // Returns null JSON after a rejection, since the ASSERT macros cannot be used in a function
    // that returns a value. The test goes on, so callers that index a const result have to check
    // it first.
    json call_ok(const std::string& command, const std::string& args = "{}") {
        Answer answer = m_app.call(m_table, command, args);
        EXPECT_EQ(answer.kind, Answer::Kind::Resolve) << command << ": " << answer.text;
        return answer.kind == Answer::Kind::Resolve ? json::parse(answer.text) : json();
    }
    // Returns the text even if the command resolved, so the caller's comparison also shows what
    // came back instead of the error.
    std::string call_error(const std::string& command, const std::string& args) {
        Answer answer = m_app.call(m_table, command, args);
        EXPECT_EQ(answer.kind, Answer::Kind::Reject) << answer.text;
        return answer.text;
    }

    CommandTable m_table;
    TestApp m_app;
};

// Backlinks match more loosely than title lookup: [[project_plan]] and #project-plan both count
// for "Project Plan", while [[Plan]] does not, being only part of the title.
TEST_F(PageCommandsTest, GetPageMatchesTitlesAndCollectsBacklinks) {
    write("Project Plan.md", "# Project Plan\n\nSee [[Other]] and [[Other]] and [[Nowhere]]\n");
    write("other.md", "Link to [[project_plan]]\n");
    write("tagged.md", "Tagged #project-plan\n");
    write("unrelated.md", "[[Plan]]\n");
    sync();

    json page = call_ok("get_page", R"({"title":"project plan"})");
    EXPECT_EQ(page["page"]["content"], "Project Plan");
    std::vector<std::string> keys;
    for (auto& [key, value] : page.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"backlinks", "blocks", "links", "page", "properties"}));
    EXPECT_EQ(page["page"].begin().key(), "blockType");  // objects in the page reply sort their keys

    // A multiset keeps repeats, so a backlink reported twice would fail the comparison.
    std::multiset<std::string> backlinks;
    for (const auto& b : page["backlinks"]) backlinks.insert(b["sourcePageTitle"].get<std::string>() + "/" + b["linkType"].get<std::string>());
    EXPECT_EQ(backlinks, (std::multiset<std::string>{"Other/wiki-link", "Tagged/tag"}));

    // One entry per distinct target, unresolved ones with an empty page id.
    std::set<std::string> links;
    for (const auto& l : page["links"]) links.insert(l[0].get<std::string>().empty() ? "unresolved " + l[1].get<std::string>() : l[1].get<std::string>());
    EXPECT_EQ(links, (std::set<std::string>{"Other", "unresolved Nowhere"}));
    // The set above would hide a repeated target. The note has three links, two of them to Other,
    // so the reply must hold two entries.
    EXPECT_EQ(page["links"].size(), 2u);
    EXPECT_EQ(page["blocks"][0]["position"], 0);

    // The spelling that counted as a backlink when used as a tag does not find the page as a
    // title.
    EXPECT_EQ(call_error("get_page", R"({"title":"project-plan"})"), "page not found: project-plan");

    // Looking the page up by the id it was answered with must give the very same reply, links and
    // backlinks included.
    json by_id = call_ok("get_page_by_id", json{{"pageId", page["page"]["id"]}}.dump());
    EXPECT_EQ(by_id, page);
    EXPECT_EQ(call_error("get_page_by_id", R"({"pageId":"pg_none"})"), "page not found: pg_none");
    EXPECT_EQ(call_error("get_page", "{}"),
              "invalid args `title` for command `get_page`: command get_page missing required key title");
}

// A note answers by its title in any case of any script, and its backlinks are the links that
// name it, through a heading too.
TEST_F(PageCommandsTest, NotesOfEveryScriptAnswerByTitleWithTheLinksThatNameThem) {
    for (auto path : k_title_link_notes) write(path, title_link_note_text(path));
    write(k_title_link_index_note, title_link_index_text());
    sync();

    struct Case {
        const char* asked;
        const char* note;  // "" when no note has that title
    };
    // The hard cases are letters whose case forms differ in more than one way. A capital sigma has
    // to match the final one in "Λόγος", and ẞ matches ß but "SS" does not. The dotted İ is a
    // different letter from a plain i, so "istanbul" finds nothing.
    const Case cases[] = {
        {"заметки о чае", "Resources/Заметки о чае.md"},
        {"ЗАМЕТКИ О ЧАЕ", "Resources/Заметки о чае.md"},
        {"日本語メモ", "Resources/日本語メモ.md"},
        {"ΛΌΓΟΣ", "Λόγος.md"},
        {"STRAẞE", "Straße.md"},
        {"İSTANBUL", "İstanbul.md"},
        {"LINUX commands", "Linux Commands.md"},
        {"project plan", "Project Plan.md"},
        {"c#", "C#.md"},
        {"STRASSE", ""},
        {"istanbul", ""},
        {"project-plan", ""},  // a title lookup only folds case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const std::string asked = json{{"title", c.asked}}.dump();
        if (!*c.note) {
            EXPECT_EQ(call_error("get_page", asked), std::string("page not found: ") + c.asked);
            continue;
        }
        const json page = call_ok("get_page", asked);
        // A rejected call has already been reported by call_ok, and reading a key from a const
        // null value is not allowed, so the case ends here.
        if (!page.is_object()) continue;
        EXPECT_EQ(page["page"]["id"], page_id_of(c.note));
        // The expected number comes from the shared link table: one backlink for each link in the
        // index note that names this note. Comparing both the index note's share and the total
        // shows that no other note adds a backlink.
        size_t want = 0;
        for (const auto& link : k_title_link_cases) want += link.note == c.note;
        size_t from_index = 0;
        for (const auto& backlink : page["backlinks"]) from_index += backlink["sourcePageTitle"] == std::string(k_title_link_index_title);
        EXPECT_EQ(from_index, want);
        EXPECT_EQ(page["backlinks"].size(), want);
    }

    // The index note's own links: the target keeps its heading, the page is the note it names.
    std::map<std::string, std::string> targets;
    const json index = call_ok("get_page", json{{"title", std::string(k_title_link_index_title)}}.dump());
    // Each link is a pair of page id and target text, turned round here so that the text is the
    // key.
    for (const auto& link : index["links"]) targets[link[1].get<std::string>()] = link[0].get<std::string>();
    std::map<std::string, std::string> want;
    // The expected target is the link text before any "|", trimmed: "Note#Part|label" gives
    // "Note#Part". Without a "|", find returns npos and substr keeps the whole text.
    for (const auto& c : k_title_link_cases)
        want[std::string(trim_white_space(c.link.substr(0, c.link.find('|'))))] = c.note.empty() ? "" : page_id_of(c.note);
    EXPECT_EQ(targets, want);
}

TEST_F(PageCommandsTest, ListsAndNoteSource) {
    write("a.md", "---\ntype: Meeting\ntags: [x]\n---\n\nText #Topic\n");
    write("b.md", "---\ntype: meeting\n---\n\nB\n");
    write("2024-05-17.md", "Day\n");
    sync();

    // The tag decides alone: a.md has the type Meeting, yet it is listed although the pageType
    // asked for is "none". The tag is also found in another case, #Topic for "topic".
    json by_tag = call_ok("list_pages", R"({"tag":"topic","pageType":"none"})");
    ASSERT_EQ(by_tag.size(), 1u);
    EXPECT_EQ(by_tag[0]["content"], "A");
    // Page lists keep the field order.
    EXPECT_EQ(m_app.call(m_table, "list_pages", R"({"tag":"topic"})").text.substr(0, 8), R"([{"id":")");
    // Types compare without regard to case, so "Meeting" and "meeting" both match, but the grouped
    // list below still shows the spelling used in the note.
    EXPECT_EQ(call_ok("list_pages", R"({"pageType":"MEETING"})").size(), 2u);
    EXPECT_EQ(call_ok("list_pages").size(), 3u);

    json grouped = call_ok("list_pages_grouped");
    ASSERT_EQ(grouped.size(), 3u);
    // Keyed by path so that the checks do not depend on the order of the list.
    std::map<std::string, json> by_path;
    for (const auto& entry : grouped) by_path[entry["filePath"]] = entry;
    EXPECT_EQ(by_path["2024-05-17.md"]["pageDate"], "2024-05-17");
    EXPECT_EQ(by_path["a.md"]["pageType"], "Meeting");
    EXPECT_TRUE(by_path["a.md"]["pageDate"].is_null());

    const std::string id = page_id_of("a.md");
    json source = call_ok("get_note_source", json{{"pageId", id}}.dump());
    EXPECT_EQ(source["filePath"], "a.md");
    // Only the tags from the front matter are listed, not the #Topic in the text. The body starts
    // after the front matter and the blank line that follows it.
    EXPECT_EQ(source["tags"], json::array({"x"}));
    EXPECT_EQ(source["body"], "Text #Topic\n");
    EXPECT_EQ(call_error("get_note_source", R"({"pageId":"pg_none"})"), "page not found: pg_none");
}

TEST_F(PageCommandsTest, CreateSourceNote) {
    // No sync() is needed here: the command itself answers with the new page, whose file name is
    // the title in lower case.
    json page = call_ok("create_source_note",
                        R"({"input":{"title":"Clip","sourceKind":"Web","content":"Hello","tags":["t"]}})");
    EXPECT_EQ(page["filePath"], "clip.md");
    EXPECT_EQ(page["pageType"], "source");
    EXPECT_EQ(call_error("create_source_note", R"({"input":{"title":"Clip","content":"x"}})"),
              "invalid args `input` for command `create_source_note`: missing field `sourceKind`");
}

TEST_F(PageCommandsTest, TasksAndDueTasks) {
    // Due dates are compared with today, so the day is fixed before anything is read.
    set_notes_clock([] { return std::chrono::system_clock::from_time_t(1767960000); });  // 2026-01-09 12:00 UTC
    write("tasks.md", "- [ ] (B) later due:2026-02-01\n- [ ] 2026-01-05 started\n- [x] done due:2026-01-01\n"
                      "- [ ] (A) now due:2026-01-09 <!-- note -->\n- [ ]   (A)   now   due:2026-01-09\n");
    // A file named tasks.md counts only at the top of the vault. Elsewhere a note needs the type
    // "tasks", in any case, as list.md has.
    write("sub/tasks.md", "- [ ] not a task page\n");
    write("list.md", "---\ntype: TASKS\n---\n\n- [ ] no date\n");
    sync();
    // The order is by date, with undated tasks last: 1 January (done), 5 January (started), 9
    // January (now), 1 February (later). A date at the start of a line serves like a due: date,
    // and finished tasks are listed too.
    json tasks = call_ok("get_tasks");
    std::vector<std::string> lines;
    for (const auto& t : tasks) lines.push_back(t["description"]);
    // The two "now" lines differ only in a comment and in spacing: one task.
    EXPECT_EQ(lines, (std::vector<std::string>{"done", "started", "now <!-- note -->", "later", "no date"}));
    // With today fixed at 9 January, a task due that day counts and one due on 1 February does
    // not. The finished task is left out although its date has passed, and so is the undated one.
    json due = call_ok("get_due_tasks");
    std::vector<std::string> due_lines;
    for (const auto& t : due) due_lines.push_back(t["description"]);
    EXPECT_EQ(due_lines, (std::vector<std::string>{"started", "now <!-- note -->"}));
}

}  // namespace
}  // namespace halvo::testing
