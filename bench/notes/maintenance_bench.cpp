// The vault maintenance scan on generated vaults in the managed layout: ordinary notes under
// "notes/", source notes under "notes/source/", synthesis notes citing sources under
// "notes/synthesis/" and daily notes under "daily/<Y>/<m>/". Two vaults of N notes: one where one
// link in ten names no note, and one whose notes also name notes never written (as a vault grows
// whose editor makes a page only once it is opened), tens of thousands of broken links. For each it
// prints the wall time of `run_maintenance_scan` on the connection that synchronised the vault, of
// the first scan on a new connection (what `halvo-cli run_maintenance_scan` does), and the longest
// wait of another thread for the database lock meanwhile, which is how long the scan keeps every
// other command out. A third vault is the synchronisation benchmark's (notes of 20-50 blocks with
// tags in front matter and text, links of which a fifth name no note): tag rows outnumber wiki
// links there; the folder is kept in its own layout, and the scan is compared with a sync of the
// unchanged vault in the same run (goal: at most 5 times as long).
//
//   maintenance_bench [--notes N] [--work DIR] [--runs R] [--reuse 1] [--vault managed|unwritten|tagged]
// Run from a Release build (scripts/bench.sh). The work folder is emptied first, unless --reuse
// names one a previous run left (its vaults and indexes are scanned as they are).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/index_commands.h"
#include "commands/note_commands.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "notes/maintenance_scan.h"
#include "../support/command_bench.h"
#include "../sync/vault_generator.h"

namespace {

using namespace halvo;
namespace fs = std::filesystem;
using namespace halvo::bench;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A tenth sources, a twentieth synthesis notes, a tenth daily notes, the rest ordinary notes; every
// ordinary note links to a few others, one link in ten names no note, one note in fifty links to none.
// With `unwritten` > 0, each ordinary note that links also names that many notes drawn from as many
// titles as there are notes, none of them written.
void generate_managed_vault(const fs::path& vault, size_t count, int unwritten) {
    std::mt19937 random(7);
    const size_t sources = count / 10, syntheses = count / 20, dailies = count / 10;
    const size_t ordinary = count - sources - syntheses - dailies;
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (size_t i = 0; i < sources; ++i)
        write_text(vault / "notes" / "source" / fmt::format("source-{}.md", i),
                   fmt::format("---\ntitle: Source {}\ntype: source\nurl: https://example.org/{}\n---\n\n"
                               "An excerpt of the article, kept for later.\n",
                               i, i));
    for (size_t i = 0; i < syntheses; ++i) {
        std::string body = fmt::format("---\ntitle: Synthesis {}\ntype: concept\nhalvo_role: synthesis\n---\n\nWhat the sources agree on.\n", i);
        if (i % 4) body += "\n## Sources\n";
        for (int k = 0; k < 3; ++k) body += fmt::format("- [[Source {}]]\n", pick(sources));
        write_text(vault / "notes" / "synthesis" / fmt::format("synthesis-{}.md", i), body);
    }
    for (size_t i = 0; i < dailies; ++i) {
        const int year = 2020 + static_cast<int>(i / 336), month = 1 + static_cast<int>(i / 28 % 12), day = 1 + static_cast<int>(i % 28);
        write_text(vault / "daily" / fmt::format("{}", year) / fmt::format("{:02}", month) /
                       fmt::format("{}-{:02}-{:02}.md", year, month, day),
                   fmt::format("---\ntype: daily-note\n---\n\n- Met about [[Note {}]]\n", pick(ordinary)));
    }
    for (size_t i = 0; i < ordinary; ++i) {
        std::string body = fmt::format("---\ntitle: Note {}\n---\n\nSome thoughts.\n\n", i);
        if (i % 50) {
            for (int k = 0; k < 4; ++k) body += fmt::format("- see [[Note {}]]\n", pick(ordinary));
            if (i % 10 == 0) body += fmt::format("- and [[Missing {}]]\n", i);
            if (i % 7 == 0) body += fmt::format("- from [[Source {}]]\n", pick(sources));
            for (int k = 0; k < unwritten; ++k) body += fmt::format("- later [[Unwritten {}]]\n", pick(count));
        }
        write_text(vault / "notes" / fmt::format("note-{}.md", i), body);
    }
}

struct VaultRun {
    const char* name;
    const char* folder;
    int unwritten;
    bool generated = false;  // the synchronisation benchmark's vault, tags and all
};

// Median of `samples` (not empty); sorts them.
double median_of(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The link rows by type and how many name no page, as the scan meets them.
void print_link_shape(CommandBench& bench) {
    (void)bench.state->with_db([](sqlite3& db) -> Result<void> {
        auto statement = TRY(prepare_statement(
            db, "SELECT link_type, COUNT(*), SUM(target_block_id IS NULL) FROM links GROUP BY link_type ORDER BY link_type"));
        int64_t total = 0, unresolved = 0;
        std::string types;
        while (TRY(statement.step())) {
            const int64_t count = TRY(statement.integer(1)), open = TRY(statement.integer(2));
            types += fmt::format(" {} {} ({} unresolved);", TRY(statement.text(0)), count, open);
            total += count;
            unresolved += open;
        }
        std::printf("link rows: %lld, %lld unresolved:%s\n", static_cast<long long>(total), static_cast<long long>(unresolved),
                    types.c_str());
        return {};
    });
}

HalvoConfig vault_config(const fs::path& vault, VaultLayoutOwnership layout) {
    HalvoConfig config;
    config.notesDir = vault.string();
    config.ui.vaultLayoutPreferences = {VaultLayoutPreference{config.notesDir, layout, DailyNoteFormat::Auto}};
    return config;
}

void open_bench(CommandBench& bench, const fs::path& work, const VaultRun& vault_run) {
    // The generated vault is another application's folder, kept as it is.
    bench.open(work, vault_config(work / "vault", vault_run.generated ? VaultLayoutOwnership::PreserveExisting
                                                                       : VaultLayoutOwnership::HalvoManaged));
    register_index_commands(bench.table);
    register_note_commands(bench.table);
}

void bench_vault(const VaultRun& vault_run, const fs::path& work, size_t count, int runs, bool reuse) {
    const fs::path vault = work / "vault";
    reuse = reuse && fs::exists(work / "index.db");
    if (!reuse) {
        fs::remove_all(work);
        if (vault_run.generated)
            generate_vault(vault, count, VaultStyle::Obsidian, 42);
        else
            generate_managed_vault(vault, count, vault_run.unwritten);
    }
    std::printf("-- %s\n", vault_run.name);

    {
        // What a command-line run meets: the scan is the first thing its connection reads.
        CommandBench fresh;
        open_bench(fresh, work, vault_run);
        if (!reuse) {
            const auto synced = Clock::now();
            fresh.call("sync", "{}");
            std::printf("vault: %zu notes %s, cold sync %.0f ms\n", count,
                        vault_run.generated ? "in their own layout" : "in the managed layout", ms_since(synced));
        }
    }
    CommandBench bench;
    open_bench(bench, work, vault_run);
    const auto first = Clock::now();
    bench.call("run_maintenance_scan", "{}");
    const double first_ms = ms_since(first);

    std::vector<double> walls, holds;
    size_t findings = 0;
    for (int run = 0; run < runs; ++run) {
        // The probe takes the lock over and over; its longest wait is the scan's longest hold.
        std::atomic<bool> done{false};
        double longest_wait = 0;
        std::thread probe([&] {
            while (!done.load()) {
                const auto asked = Clock::now();
                (void)bench.state->with_db([](sqlite3&) -> Result<void> { return {}; });
                longest_wait = std::max(longest_wait, ms_since(asked));
                std::this_thread::yield();
            }
        });
        const auto start = Clock::now();
        const std::string answer = bench.call("run_maintenance_scan", "{}");
        walls.push_back(ms_since(start));
        done = true;
        probe.join();
        holds.push_back(longest_wait);
        findings = nlohmann::json::parse(answer).size();
    }
    std::map<std::string, size_t> kinds;
    for (const auto& issue : nlohmann::json::parse(bench.call("run_maintenance_scan", "{}"))) ++kinds[issue["kind"].get<std::string>()];
    std::sort(walls.begin(), walls.end());
    std::sort(holds.begin(), holds.end());
    std::printf("run_maintenance_scan: %zu findings;", findings);
    for (const auto& [kind, n] : kinds) std::printf(" %s %zu", kind.c_str(), n);
    std::printf("\n%-36s %8.1f ms\n", "first scan on a new connection", first_ms);
    std::printf("%-36s median %8.1f ms  max %8.1f ms  (n=%d)\n", "wall time", walls[walls.size() / 2], walls.back(), runs);
    std::printf("%-36s median %8.1f ms  max %8.1f ms  (goal: all under 2000 ms)\n", "longest database-lock wait",
                holds[holds.size() / 2], holds.back());
    const auto per_page = Clock::now();
    auto compared = scan_vault_maintenance(*bench.state, LinkQueries::PerPage);
    const double per_page_ms = ms_since(per_page);
    auto first_match = scan_vault_maintenance(*bench.state, LinkQueries::FirstMatch);
    std::printf("%-36s %8.1f ms, same findings as first-match: %s\n", "per-page link queries (one run)", per_page_ms,
                compared.ok() && first_match.ok() && *compared == *first_match ? "yes" : "NO");
    if (vault_run.generated) {
        // What the scan is weighed against: a sync that finds every note as it was.
        print_link_shape(bench);
        std::vector<double> syncs, scans;
        for (int run = 0; run < runs; ++run) {
            auto start = Clock::now();
            bench.call("sync", "{}");
            syncs.push_back(ms_since(start));
            start = Clock::now();
            bench.call("run_maintenance_scan", "{}");
            scans.push_back(ms_since(start));
        }
        const double sync_ms = median_of(syncs), scan_ms = median_of(scans);
        // The sync reads notes on every core and the scan on one, so the ratio grows with the cores.
        std::printf("%-36s %8.1f ms  (%u cores)\n%-36s %8.1f ms\n%-36s %8.1f x  (goal: at most 5)\n",
                    "unchanged-vault sync (median)", sync_ms, std::thread::hardware_concurrency(),
                    "scan in the same runs (median)", scan_ms, "scan / unchanged sync", scan_ms / sync_ms);
    }
    bench.app->tasks().wait_idle();
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 10000;
    int runs = 5;
    bool reuse = false;
    std::string only;  // one vault's folder name; empty: all
    fs::path work = fs::temp_directory_path() / "halvo-maintenance-bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--notes")) count = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--reuse")) reuse = std::strcmp(argv[i + 1], "0") != 0;
        if (!std::strcmp(argv[i], "--vault")) only = argv[i + 1];
    }
    // The notes folder is resolved against the data folder: a relative --work would be taken twice.
    work = fs::absolute(work);
    const VaultRun vaults[] = {
        {"one link in ten names no note", "managed", 0},
        {"every linking note also names 4 notes never written", "unwritten", 4},
        {"the synchronisation benchmark's notes: many tags, a fifth of the links to no note", "tagged", 0, true},
    };
    for (const auto& vault : vaults)
        if (only.empty() || only == vault.folder) bench_vault(vault, work / vault.folder, count, runs, reuse);
    return 0;
}
