// Title lookups and link resolution on a generated Obsidian-style vault with a thousand more notes
// titled in Cyrillic, each linking the next in capitals, after one cold sync: resolving every
// wiki link again (resolve_dangling_links over all of them), get_page's title lookup and the
// backlinks of a title, each title asked in capitals.
//
//   title_lookup_bench [--notes N] [--work DIR] [--seed S]
// Run from a Release build (scripts/bench.sh). The work folder is emptied first.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "notes/page_queries.h"
#include "sync/vault_sync.h"
#include "vault_generator.h"
#include "../support/must.h"
#include "../support/timing.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

// Also the length of the ring the Cyrillic notes form: note 0 links to note 1 and note 999 back to
// note 0, so each gets one link from the ring.
constexpr size_t k_cyrillic_notes = 1000;
constexpr size_t k_lookups = 1000;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Must differ from cyrillic_capitals in case alone, word for word, or the capitals would name no
// note: 7 gives "Заметка 7 о чае" here and "ЗАМЕТКА 7 О ЧАЕ" there.
std::string cyrillic_title(size_t i) { return fmt::format("Заметка {} о чае", i); }
std::string cyrillic_capitals(size_t i) { return fmt::format("ЗАМЕТКА {} О ЧАЕ", i); }

// Changes only the bytes a to z, so "Note 1 review" becomes "NOTE 1 REVIEW" while the bytes of a
// UTF-8 Cyrillic letter would pass unchanged; that is why the Cyrillic capitals are spelled out
// above.
std::string ascii_capitals(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// For a query whose first row holds one integer, such as count(*); the step has to come before the
// read, and a failure of either ends the run.
int64_t count(sqlite3& db, const char* sql) {
    auto statement = must(prepare_statement(db, sql), "prepare");
    must(statement.step(), "step");
    return must(statement.integer(0), "read");
}

// With the three resolve runs, p50 is the middle value (index 1) and p95 the slowest (index 2).
void report(const char* name, std::vector<double> values) {
    std::printf("  %-44s p50 %8.3f ms  p95 %8.3f ms  (n=%zu)\n", name, percentile(values, 0.5), percentile(values, 0.95),
                values.size());
}

}  // namespace

int main(int argc, char** argv) {
    size_t notes = 10000;
    fs::path work = fs::temp_directory_path() / "halvo-title-lookup-bench";
    uint32_t seed = 42;
    // Reads flag and value in pairs: an unknown flag is passed over with its value, and a last
    // flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--notes")) notes = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
        if (!std::strcmp(argv[i], "--seed")) seed = uint32_t(std::stoul(argv[i + 1]));
    }
    // A database left from an earlier run would make the first sync something other than cold.
    fs::remove_all(work);
    const fs::path vault = work / "vault";
    const GeneratedVault generated = generate_vault(vault, notes, VaultStyle::Obsidian, seed);
    // These notes have no front matter, so the file name alone carries the title in its ordinary
    // case.
    for (size_t i = 0; i < k_cyrillic_notes; ++i)
        write_text(vault / "Чай" / (cyrillic_title(i) + ".md"),
                   fmt::format("Про чай.\n\nДальше: [[{}]]\n", cyrillic_capitals((i + 1) % k_cyrillic_notes)));

    Database db = must(open_database(work / "index.db", 64), "opening the index");
    sqlite3& handle = *db.handle();
    std::vector<PageToEmbed> to_embed;
    VaultSyncContext context = new_vault_sync_context(vault);
    // The vault is laid out Obsidian-style; a managed one has its files written back by the first
    // sync, which would add to the cold figure.
    context.managed_layout = false;
    // Counts this thread alone, so work the sync gives to other threads shows only in the wall
    // time.
    const double cold_cpu_started = thread_cpu_ms();
    const double cold = time_ms([&] { (void)must(sync_vault(context, handle, to_embed), "sync"); });
    const double cold_cpu = thread_cpu_ms() - cold_cpu_started;
    std::printf("Title lookups: %zu generated notes + %zu titled in Cyrillic; cold sync %.0f ms (thread CPU %.0f ms)\n",
                notes, k_cyrillic_notes, cold, cold_cpu);
    std::printf("  wiki links %lld, resolved %lld\n",
                (long long)count(handle, "SELECT count(*) FROM links WHERE link_type='wiki-link'"),
                (long long)count(handle, "SELECT count(*) FROM links WHERE link_type='wiki-link' AND target_block_id IS NOT NULL"));

    std::vector<double> wall, cpu;
    for (int run = 0; run < 3; ++run) {
        // Runs outside the timed span and before each run, so all three start from the same
        // unresolved links; without it the second and third would find the first one's work done.
        must(execute_statements(handle, "UPDATE links SET target_block_id=NULL WHERE link_type IN ('wiki-link','block-ref')"),
             "letting links go");
        const double cpu_started = thread_cpu_ms();
        wall.push_back(time_ms([&] { must(resolve_dangling_links(handle), "resolving"); }));
        cpu.push_back(thread_cpu_ms() - cpu_started);
    }
    report("resolve every wiki link again (wall)", wall);
    report("resolve every wiki link again (thread CPU)", cpu);

    // Titles asked in capitals: half generated (ASCII), half Cyrillic.
    std::mt19937 rng(seed);
    std::vector<std::string> asked;
    // Even turns take a generated title and odd ones a Cyrillic title, 500 of each. The remainder
    // by titles.size() needs at least one generated note.
    for (size_t i = 0; i < k_lookups; ++i)
        asked.push_back(i % 2 ? cyrillic_capitals(rng() % k_cyrillic_notes)
                              : ascii_capitals(generated.titles[rng() % generated.titles.size()]));
    std::vector<double> by_title, backlinks;
    size_t found = 0;
    for (const auto& title : asked) {
        // Adds one for a page found and nothing for an empty answer, while a failed query ends the
        // run.
        by_title.push_back(time_ms([&] { found += must(find_page_by_title(handle, title), "lookup").has_value(); }));
        backlinks.push_back(time_ms([&] { (void)must(query_backlinks(handle, title), "backlinks"); }));
    }
    report("find_page_by_title, in capitals", by_title);
    report("query_backlinks, in capitals", backlinks);
    // Every title asked belongs to a note written above, so a smaller first number means that some
    // capitals did not match.
    std::printf("  titles found: %zu of %zu\n", found, asked.size());
    return 0;
}
