// The context of one AI run on a large index: a generated 10,000-note vault whose task pages hold
// 20,000 tasks, plus 2,000 attachments with 50,000 segments. Measures, per prompt kind, the whole
// assembly (intent, policy, a 50-turn history through the budget, retrieval) and retrieval alone,
// and the task-index block of task questions.
//
//   run_context_bench [--notes N] [--work DIR] [--seed S] [--runs R]
// Run from a Release build (scripts/bench.sh). The work folder is emptied first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "attachments/attachment_rows.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "runs/history_budget.h"
#include "runs/intent_resolution.h"
#include "runs/retrieval_policy.h"
#include "runs/source_excerpts.h"
#include "runs/task_index_context.h"
#include "sync/vault_sync.h"
#include "sync/vault_sync_context.h"
#include "../sync/vault_generator.h"
#include "run_bench_data.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
    size_t count = 10000;
    fs::path work = fs::temp_directory_path() / "halvo-run-context-bench";
    uint32_t seed = 42;
    int runs = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--notes")) count = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
        if (!std::strcmp(argv[i], "--seed")) seed = static_cast<uint32_t>(std::stoul(argv[i + 1]));
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
    }
    fs::remove_all(work);
    const fs::path vault = work / "vault";
    std::mt19937 rng(seed);
    generate_vault(vault, count, VaultStyle::Obsidian, seed);
    write_task_pages(vault, rng);

    Database database = must(open_database(work / "index.db", 64), "open");
    sqlite3& db = *database.handle();
    VaultSyncContext context = new_vault_sync_context(vault);
    context.managed_layout = false;
    std::vector<PageToEmbed> to_embed;
    std::printf("%-58s %8.0f ms\n", "sync (notes and task pages)",
                time_ms([&] { must(sync_vault(context, db, to_embed), "sync"); }));
    std::printf("%-58s %8.0f ms\n", "insert 2,000 attachments, 50,000 segments", time_ms([&] { insert_attachments(db, rng); }));
    std::printf("tasks collected: %s\n", [&] {
        auto block = must(build_task_index_context(db, vault, "show tasks", TaskQueryKind::AllOpen, "2026-03-15"), "tasks");
        return block.substr(block.find("- Matched tasks:"), block.find('\n', block.find("- Matched tasks:")) -
                                                                   block.find("- Matched tasks:"));
    }().c_str());

    const auto& vocabulary = vault_words();
    const std::vector<HistoryTurn> history = long_history(rng);
    struct PromptKind {
        const char* name;
        std::function<std::string(size_t)> prompt;
    };
    const PromptKind kinds[] = {
        {"semantic question", [&](size_t i) { return "what did I write about " + vocabulary[i % vocabulary.size()] + " and " +
                                                     vocabulary[(i * 7 + 3) % vocabulary.size()] + "?"; }},
        {"attachment question", [&](size_t i) { return "summarize the pdf about " + vocabulary[i % vocabulary.size()]; }},
        {"general chat", [&](size_t i) { return "thinking about " + vocabulary[i % vocabulary.size()] + " " +
                                                vocabulary[(i * 5 + 1) % vocabulary.size()] + " lately"; }},
    };
    for (const auto& kind : kinds) {
        std::vector<double> whole, retrieval_only;
        size_t with_context = 0;
        for (int i = 0; i < runs; ++i) {
            const std::string prompt = kind.prompt(static_cast<size_t>(i));
            whole.push_back(time_ms([&] {
                IntentResolution intent = resolve_intent(prompt, false);
                RetrievalPolicy policy = policy_for(intent);
                auto kept = apply_history_budget(history, policy.history_max_turns, policy.history_max_chars);
                kept = compress_history_replies(std::move(kept));
                auto retrieved = must(apply_retrieval_policy(db, prompt, policy), "retrieval");
                if (retrieved) ++with_context;
            }));
            RetrievalPolicy policy = policy_for(resolve_intent(prompt, false));
            retrieval_only.push_back(time_ms([&] { (void)must(apply_retrieval_policy(db, prompt, policy), "retrieval"); }));
        }
        std::printf("%s: %s -> %s, %zu of %d runs with excerpts\n", kind.name, kind.prompt(0).c_str(),
                    std::string(run_operation_name(resolve_intent(kind.prompt(0), false).operation)).c_str(), with_context,
                    runs);
        report(std::string("context assembly, ") + kind.name, whole);
        report(std::string("retrieval alone, ") + kind.name, retrieval_only);
    }

    const std::pair<const char*, const char*> task_prompts[] = {
        {"what tasks are overdue?", "overdue"},
        {"show my tasks for this week", "upcoming"},
        {"which tasks mention garden or budget?", "text search"},
    };
    for (const auto& [prompt, name] : task_prompts) {
        IntentResolution intent = resolve_intent(prompt, false);
        std::vector<double> samples;
        for (int i = 0; i < std::max(1, runs / 4); ++i)
            samples.push_back(time_ms([&] {
                (void)must(build_task_index_context(db, vault, prompt, *intent.task_query_kind, "2026-03-15"), "tasks");
            }));
        report(std::string("task-index block, ") + name, samples);
    }
    return 0;
}
