// The reads a window makes right after launch, on a generated managed vault of 10,000 notes (a
// quarter of them typed): the whole page list the sidebar and the workbench load
// (`list_pages_grouped`, with its answer's size), and the daily-note migration status the start-up
// prompt asks for, first in the process and repeated, with the files each one read.
//
//   startup_reads_bench [--notes N] [--work DIR] [--seed S] [--runs R] [--reuse 1]
// Run from a Release build. The work folder is emptied first, unless --reuse finds the vault and
// index a previous run left there (the figures then start from that index).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "commands/index_commands.h"
#include "commands/note_commands.h"
#include "commands/page_commands.h"
#include "notes/daily_note_candidates.h"
#include "../support/command_bench.h"
#include "../sync/vault_generator.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
    size_t count = 10000;
    int runs = 20;
    bool reuse = false;
    fs::path work = fs::temp_directory_path() / "halvo-startup-reads-bench";
    uint32_t seed = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--notes")) count = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
        if (!std::strcmp(argv[i], "--seed")) seed = static_cast<uint32_t>(std::stoul(argv[i + 1]));
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--reuse")) reuse = std::strcmp(argv[i + 1], "0") != 0;
    }
    const fs::path vault = work / "vault";
    const bool reused = reuse && fs::exists(work / "indexed");
    if (!reused) {
        fs::remove_all(work);
        add_note_types(generate_vault(vault, count, VaultStyle::Managed, seed));
    }

    CommandBench bench;
    bench.open_vault(work, vault);
    register_index_commands(bench.table);
    register_page_commands(bench.table);
    register_note_commands(bench.table);
    std::printf("vault: %zu managed notes, a quarter typed\n", count);
    if (!reused) {
        std::printf("%-44s %8.0f ms\n", "cold sync", time_ms([&] { bench.call("sync", "{}"); }));
        std::ofstream(work / "indexed");  // written last: the folder now holds a whole index
    }

    for (int round = 0; round < 2; ++round) {
        const size_t before = daily_note_files_read();
        std::string answer;
        double ms = time_ms([&] { answer = bench.call("get_daily_note_migration_status", "{}"); });
        std::printf("%-44s %8.2f ms  files read %zu  %s\n",
                    round ? "get_daily_note_migration_status (repeated)" : "get_daily_note_migration_status (first)", ms,
                    daily_note_files_read() - before, answer.substr(0, 60).c_str());
    }

    std::vector<double> lists;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) lists.push_back(time_ms([&] { bytes = bench.call("list_pages_grouped", "{}").size(); }));
    report_latency("list_pages_grouped", lists);
    std::printf("%-44s %8zu bytes\n", "list_pages_grouped answer", bytes);
    return 0;
}
