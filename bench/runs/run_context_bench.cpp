// The context of one AI run on a large index: a generated 10,000-note vault whose task pages hold
// 20,000 tasks, plus 2,000 attachments with 50,000 segments. Measures, per prompt kind, the whole
// assembly (intent, policy, a 50-turn history through the budget, retrieval) and retrieval alone,
// and the task-index block of task questions.
//
// Each figure is given as wall time and as the thread's CPU time (less bent by other load). The
// segment search and the task block are also run the slower reference way (every match ranked,
// every task parsed): the answers must be the same, or the program fails.
//
//   run_context_bench [--notes N] [--work DIR] [--seed S] [--runs R] [--keep 1]
// Run from a Release build (scripts/bench.sh). The work folder is emptied first, unless --keep 1
// finds the index of an earlier run there (for profiling the queries alone).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "attachments/attachment_rows.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "runs/history_budget.h"
#include "runs/intent_resolution.h"
#include "runs/query_terms.h"
#include "runs/retrieval_policy.h"
#include "runs/source_excerpts.h"
#include "runs/task_index_context.h"
#include "tasks/task_collection.h"
#include "sync/vault_sync.h"
#include "sync/vault_sync_context.h"
#include "../sync/vault_generator.h"
#include "run_bench_data.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

// Wall and thread CPU samples of one measured piece of work.
struct Samples {
    std::vector<double> wall, cpu;
    void time(const std::function<void()>& work) {
        const double cpu_start = thread_cpu_ms();
        wall.push_back(time_ms(work));
        cpu.push_back(thread_cpu_ms() - cpu_start);
    }
    void print(const std::string& name) const {
        report(name, wall);
        report("  (thread CPU)", cpu);
    }
};

int g_mismatches = 0;

void expect_same(bool same, const std::string& what) {
    if (same) return;
    ++g_mismatches;
    std::fprintf(stderr, "DIFFERENT RESULTS: %s\n", what.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 10000;
    fs::path work = fs::temp_directory_path() / "halvo-run-context-bench";
    uint32_t seed = 42;
    int runs = 200;
    bool keep = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--keep")) keep = std::strcmp(argv[i + 1], "0") != 0;
        if (!std::strcmp(argv[i], "--notes")) count = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
        if (!std::strcmp(argv[i], "--seed")) seed = static_cast<uint32_t>(std::stoul(argv[i + 1]));
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
    }
    const fs::path vault = work / "vault";
    const bool reuse = keep && fs::exists(work / "index.db") && fs::exists(work / "ready");
    std::mt19937 rng(seed);
    if (!reuse) {
        fs::remove_all(work);
        generate_vault(vault, count, VaultStyle::Obsidian, seed);
        write_task_pages(vault, rng);
    }

    Database database = must(open_database(work / "index.db", 64), "open");
    sqlite3& db = *database.handle();
    if (!reuse) {
        VaultSyncContext context = new_vault_sync_context(vault);
        context.managed_layout = false;
        std::vector<PageToEmbed> to_embed;
        std::printf("%-58s %8.0f ms\n", "sync (notes and task pages)",
                    time_ms([&] { must(sync_vault(context, db, to_embed), "sync"); }));
        std::printf("%-58s %8.0f ms\n", "insert 2,000 attachments, 50,000 segments",
                    time_ms([&] { insert_attachments(db, rng); }));
        write_text(work / "ready", "");
    }
    std::printf("tasks collected: %s\n", [&] {
        auto block = must(build_task_index_context(db, vault, "show tasks", TaskQueryKind::AllOpen, "2026-03-15"), "tasks");
        return block.substr(block.find("- Matched tasks:"), block.find('\n', block.find("- Matched tasks:")) -
                                                                   block.find("- Matched tasks:"));
    }().c_str());

    const std::vector<HistoryTurn> history = long_history(rng);
    const std::vector<PromptKind> kinds = vault_prompt_kinds();
    for (const auto& kind : kinds) {
        Samples whole, retrieval_only, search_pruned, search_every;
        size_t with_context = 0;
        for (int i = 0; i < runs; ++i) {
            const std::string prompt = kind.prompt(static_cast<size_t>(i));
            whole.time([&] {
                IntentResolution intent = resolve_intent(prompt, false);
                RetrievalPolicy policy = policy_for(intent);
                auto kept = apply_history_budget(history, policy.history_max_turns, policy.history_max_chars);
                kept = compress_history_replies(std::move(kept));
                auto retrieved = must(apply_retrieval_policy(db, prompt, policy), "retrieval");
                if (retrieved) ++with_context;
            });
            RetrievalPolicy policy = policy_for(resolve_intent(prompt, false));
            retrieval_only.time([&] { (void)must(apply_retrieval_policy(db, prompt, policy), "retrieval"); });

            // The segment search as the retrieval runs it, both ways.
            const auto terms = query_term_classes(prompt).content_terms;
            std::string search_text;
            for (const auto& term : terms) search_text += (search_text.empty() ? "" : " ") + term;
            std::vector<ExcerptCandidate> pruned, every;
            search_pruned.time([&] { pruned = must(search_attachment_segments(db, search_text, policy.candidate_limit), "search"); });
            search_every.time([&] {
                every = must(search_attachment_segments(db, search_text, policy.candidate_limit, SegmentRanking::EveryMatch),
                             "search");
            });
            expect_same(pruned == every, "segment search for \"" + search_text + "\"");
        }
        std::printf("%s: %s -> %s, %zu of %d runs with excerpts\n", kind.name, kind.prompt(0).c_str(),
                    std::string(run_operation_name(resolve_intent(kind.prompt(0), false).operation)).c_str(), with_context,
                    runs);
        whole.print(std::string("context assembly, ") + kind.name);
        retrieval_only.print(std::string("retrieval alone, ") + kind.name);
        search_pruned.print(std::string("segment search, pruned ranking, ") + kind.name);
        search_every.print(std::string("segment search, every match ranked, ") + kind.name);
    }

    const std::pair<const char*, const char*> task_prompts[] = {
        {"what tasks are overdue?", "overdue"},
        {"show my tasks for this week", "upcoming"},
        {"tasks due for the garden or budget?", "text search"},
        {"show all open tasks", "pending"},
    };
    for (const auto& [prompt, name] : task_prompts) {
        IntentResolution intent = resolve_intent(prompt, false);
        if (!intent.task_query_kind) {
            std::fprintf(stderr, "not a task question: %s\n", prompt);
            return 1;
        }
        Samples fast, full;
        std::string fast_block, full_block;
        for (int i = 0; i < std::max(1, runs / 4); ++i) {
            fast.time([&] {
                fast_block = must(build_task_index_context(db, vault, prompt, *intent.task_query_kind, "2026-03-15"), "tasks");
            });
            full.time([&] {
                auto tasks = must(collect_tasks(db, vault), "tasks");
                full_block = task_index_block(tasks, prompt, *intent.task_query_kind, "2026-03-15");
            });
            expect_same(fast_block == full_block, std::string("task block for \"") + prompt + "\"");
        }
        std::printf("%s -> %s, %s\n", prompt, std::string(task_query_kind_name(*intent.task_query_kind)).c_str(),
                    fast_block.substr(fast_block.find("- Matched tasks:"),
                                      fast_block.find('\n', fast_block.find("- Matched tasks:")) - fast_block.find("- Matched tasks:"))
                        .c_str());
        fast.print(std::string("task-index block, ") + name);
        full.print(std::string("task-index block, every task parsed, ") + name);
    }
    if (g_mismatches) {
        std::fprintf(stderr, "%d comparisons gave different results\n", g_mismatches);
        return 1;
    }
    std::printf("every pruned search and task block equalled the reference\n");
    return 0;
}
