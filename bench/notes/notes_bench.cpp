// Note commands on a generated 10,000-note vault (Obsidian-style, so files keep their bytes), in
// one run: get_page, get_page_by_id and the backlinks of a page with 200 inbound links; one note
// writer update with its re-index and link resolution; get_tasks; save_note_source;
// get_or_create_daily_note and daily_append, first and repeated, with the files each one read;
// archive_completed_tasks on a 1,000-line task note.
//
//   notes_bench [--notes N] [--work DIR] [--seed S]
// Run from a Release build (scripts/bench.sh). The work folder is emptied first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commands/index_commands.h"
#include "commands/note_commands.h"
#include "commands/page_commands.h"
#include "commands/task_commands.h"
#include "index/open_database.h"
#include "notes/daily_note_candidates.h"
#include "notes/note_writer.h"
#include "notes/page_queries.h"
#include "sync/vault_layout.h"
#include "sync/vault_sync.h"
#include "../support/command_bench.h"
#include "../sync/vault_generator.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

// Creates the parent folders first, because fopen makes a file but no folder. An existing file is
// replaced whole, and binary mode keeps the bytes as given.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

}  // namespace

// The stages build on one another: each note is on disk before the cold sync, so the commands find
// it in the index, and steps that change a note come after the timings that need it unchanged.
int main(int argc, char** argv) {
    size_t count = 10000;
    fs::path work = fs::temp_directory_path() / "halvo-notes-bench";
    uint32_t seed = 42;
    // Arguments are read as name and value pairs. A last name without a value is ignored, and an
    // unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--notes")) count = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
        if (!std::strcmp(argv[i], "--seed")) seed = static_cast<uint32_t>(std::stoul(argv[i + 1]));
    }
    // Has to come before the vault is written, as the vault lies inside this folder. It also
    // removes an earlier run's index, without which the sync below would not be a cold one.
    fs::remove_all(work);
    const fs::path vault = work / "vault";
    generate_vault(vault, count, VaultStyle::Obsidian, seed);
    write_text(vault / "Hub.md", "# Hub\n\nThe page everything points at.\n");
    // One note per link, so Hub gains 200 separate linking pages. The "200 backlinks" in the
    // labels below rests on this count.
    for (int i = 0; i < 200; ++i)
        write_text(vault / "inbound" / ("in-" + std::to_string(i) + ".md"), "Points at [[Hub]] from " + std::to_string(i) + "\n");
    std::string tasks = "---\ntitle: Tasks\ntype: tasks\n---\n\n";
    // Even numbers are open and odd ones finished: item 0 is open, item 1 is done. That gives 500
    // of each, the figure the archive label states.
    for (int i = 0; i < 1000; ++i) tasks += (i % 2 ? "- [x] finished item " : "- [ ] open item ") + std::to_string(i) + "\n";
    write_text(vault / "tasks.md", tasks);
    // Taken once, in local time, and used both as the file name and as the command's date, so the
    // two agree even if the run passes midnight. The ten characters and the terminator fit the
    // buffer of 16.
    const std::string today = [] {
        std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
        return std::string(buf);
    }();
    write_text(vault / (today + ".md"), "---\ntype: daily-note\n---\n\n# Today\n");

    // Commands are called by name through the table, so the vault is opened and the four groups
    // registered before the first call.
    CommandBench bench;
    bench.open_vault(work, vault);
    register_index_commands(bench.table);
    register_page_commands(bench.table);
    register_task_commands(bench.table);
    register_note_commands(bench.table);
    std::printf("vault: %zu notes + 201 (hub and inbound) + tasks.md (1000 lines) + today's note\n", count);
    std::printf("%-44s %8.0f ms\n", "cold sync", time_ms([&] { bench.call("sync", "{}"); }));

    std::vector<double> by_title, by_id, backlinks, updates, saves;
    // Asks for "hub" although the file is Hub.md, so the lookup has to ignore case. This call is
    // not timed; it supplies the page id and warms the caches for the samples below.
    const std::string hub_json = bench.call("get_page", R"({"title":"hub"})");
    const std::string hub_id = nlohmann::json::parse(hub_json)["page"]["id"];
    std::printf("backlinks of Hub: %zu\n", nlohmann::json::parse(hub_json)["backlinks"].size());
    // The three reads take turns within a round, so a slow spell on the machine falls on them
    // alike. The third runs the query directly on the database, without command dispatch or a JSON
    // answer, which shows how much of get_page is spent on backlinks.
    for (int i = 0; i < 200; ++i) {
        by_title.push_back(time_ms([&] { bench.call("get_page", R"({"title":"hub"})"); }));
        by_id.push_back(time_ms([&] { bench.call("get_page_by_id", nlohmann::json{{"pageId", hub_id}}.dump()); }));
        backlinks.push_back(time_ms([&] {
            (void)bench.state->with_db([&](sqlite3& db) { return query_backlinks(db, "Hub"); });
        }));
    }
    report_latency("get_page (200 backlinks)", by_title);
    report_latency("get_page_by_id (200 backlinks)", by_id);
    report_latency("query_backlinks alone", backlinks);

    // No page id is set here, so this write makes the page. The id it returns is what the updates
    // and saves below use to reach the same note.
    NoteWrite create;
    create.title = "Bench Note";
    create.body = "Links to [[Hub]] and [[Nowhere]]";
    auto page = write_note_file(*bench.state, create);
    if (!page.ok()) return 1;
    // The version number makes each body differ from the last, so no update writes text the note
    // already holds.
    for (int i = 0; i < 50; ++i) {
        NoteWrite update;
        update.title = "Bench Note";
        update.page_id = page->pageId;
        update.body = "Version " + std::to_string(i) + " links to [[Hub]]";
        updates.push_back(time_ms([&] { (void)write_note_file(*bench.state, update); }));
    }
    report_latency("writer update + re-index + links", updates);
    // Each save changes the text and with it the content hash, so expectedHash has to be loaded
    // anew every round. Loading it outside the timer keeps that read out of the figure.
    for (int i = 0; i < 50; ++i) {
        auto current = load_note_page(*bench.state, page->pageId);
        nlohmann::json input = {{"pageId", page->pageId}, {"title", "Bench Note"}, {"body", "Saved " + std::to_string(i)},
                                {"expectedHash", current->contentHash}};
        saves.push_back(time_ms([&] { bench.call("save_note_source", nlohmann::json{{"input", input}}.dump()); }));
    }
    report_latency("save_note_source", saves);
    std::vector<double> task_runs;
    for (int i = 0; i < 10; ++i) task_runs.push_back(time_ms([&] { bench.call("get_tasks", "{}"); }));
    report_latency("get_tasks (1000-line task note)", task_runs);

    // The counter is a running total, so the files read by one call are the difference around it.
    // Each round is a single sample, because only one call can be the first.
    for (int round = 0; round < 2; ++round) {
        const size_t before = daily_note_files_read();
        double ms = time_ms([&] { bench.call("get_or_create_daily_note", nlohmann::json{{"date", today}}.dump()); });
        std::printf("%-44s %8.2f ms  files read %zu\n", round ? "get_or_create_daily_note (repeated)" : "get_or_create_daily_note (first)",
                    ms, daily_note_files_read() - before);
    }
    // The calls above have already dealt with today's note, so "first" here means the first
    // append, not the first use of the daily note.
    for (int round = 0; round < 2; ++round) {
        const size_t before = daily_note_files_read();
        double ms = time_ms([&] { bench.call("daily_append", R"({"content":"appended line"})"); });
        std::printf("%-44s %8.2f ms  files read %zu\n", round ? "daily_append (repeated)" : "daily_append (first)", ms,
                    daily_note_files_read() - before);
    }
    // Timed once and after get_tasks, because archiving changes the task note which that command
    // was measured on.
    std::printf("%-44s %8.2f ms\n", "archive_completed_tasks (1000 lines, 500 done)",
                time_ms([&] { bench.call("archive_completed_tasks", "{}"); }));
    // Background work must have ended before files are taken out of the vault below.
    bench.app->tasks().wait_idle();

    // Every write asks for the vault's style; without a marker folder that takes a search for a
    // note lying directly in the vault, whose answer is kept while it stands.
    fs::remove_all(vault / ".obsidian");
    fs::remove(vault / "Hub.md");
    // Timed apart from the repeats: as one slow sample among fifty quick ones it would not show in
    // the median.
    const double first_search = time_ms([&] { (void)detect_vault_style(vault); });
    std::vector<double> kept_searches;
    for (int i = 0; i < 50; ++i) kept_searches.push_back(time_ms([&] { (void)detect_vault_style(vault); }));
    std::printf("%-44s %8.2f ms\n", "vault style, no marker folder (first search)", first_search);
    report_latency("vault style, no marker folder (answer kept)", kept_searches);
    return 0;
}
