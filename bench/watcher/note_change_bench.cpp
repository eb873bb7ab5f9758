// The cost of the watcher's run for one changed note, without inotify or the throttle: a note of a
// generated vault (default 10,000 notes, managed layout) is rewritten on disk and
// sync_changed_notes brings the index in step, holding back the checkpoint as the watcher's run
// does (it runs after the timing, as the watcher runs it after its event). Prints the median and 90th percentile of the
// run's wall time and of its thread CPU time (the figure that moves least with the machine's load).
//
//   note_change_bench [--notes N] [--work DIR] [--seed S] [--rounds R] [--keep] [--pragma 'name=value']...
// The work folder is emptied and a vault generated and synced, unless --keep finds the vault and
// index of an earlier run there (then R rounds change notes further). Run from a Release build;
// under `valgrind --tool=callgrind --toggle-collect='*sync_changed_notes*'` it counts the
// instructions of the runs alone.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "indexed_vault.h"
#include "sync/run_settings.h"
#include "vault_generator.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

fs::path note_path(const fs::path& vault, size_t index) { return vault / "pages" / ("note-" + std::to_string(index) + ".md"); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pragmas;  // run on the connection before the rounds
    const VaultBenchOptions options = parse_vault_bench_options(
        argc, argv, {.work = fs::temp_directory_path() / "halvo-note-change-bench", .rounds = 30},
        [&](std::string_view flag, std::string_view value) {
            if (flag == "--pragma") pragmas.push_back("PRAGMA " + std::string(value));
        });
    const fs::path vault = options.work / "vault";
    const bool reuse = options.keep && fs::exists(options.work / "index.db") && fs::exists(note_path(vault, 0));
    if (!reuse) {
        fs::remove_all(options.work);
        generate_vault(vault, options.notes, VaultStyle::Managed, options.seed);
    }
    auto [database, config, first_sync_ms] = open_indexed_vault(options.work, reuse);
    if (!reuse)
        std::printf("first sync of %zu notes (ids written back): %.0f ms\n", options.notes, first_sync_ms);
    const VaultSyncContext context = resolve_vault_sync_context(vault, config);
    std::vector<PageToEmbed> ignored;

    for (const auto& pragma : pragmas) {
        if (auto done = database.execute(pragma); !done.ok()) {
            std::fprintf(stderr, "%s: %s\n", pragma.c_str(), done.error().to_string().c_str());
            return 1;
        }
    }
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int round = 0; round < options.rounds; ++round) {
        const size_t index = size_t(round * 7919) % options.notes;
        const fs::path path = note_path(vault, index);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << generate_note_text(index, options.notes, options.seed + 1000 + uint32_t(round));
        SyncResult result;
        const auto started = Clock::now();
        const double cpu_started = thread_cpu_ms();
        Result<ChangedNotesOutcome> outcome = ChangedNotesOutcome::NeedsFullSync;
        bool checkpoint_due = false;
        {
            // As the watcher's run holds it, up to its `notes_changed`.
            HeldCheckpoint checkpoint(*database.handle());
            outcome = sync_changed_notes(context, *database.handle(), {path}, result, ignored);
            checkpoint_due = checkpoint.checkpoint_due();
        }
        cpu.push_back(thread_cpu_ms() - cpu_started);
        wall.push_back(ms_since(started));
        if (checkpoint_due) checkpoint_database((options.work / "index.db").string());
        if (!outcome.ok() || outcome.value() != ChangedNotesOutcome::Synced || !result.errors.empty()) {
            std::fprintf(stderr, "round %d: the change was not synced\n", round);
            return 1;
        }
    }
    std::printf("one changed note of %zu, %d rounds: wall median %.2f ms, p90 %.2f ms; thread CPU median %.2f ms, "
                "p90 %.2f ms\n",
                options.notes, options.rounds, percentile(wall, 0.5), percentile(wall, 0.9), percentile(cpu, 0.5),
                percentile(cpu, 0.9));
    return 0;
}
