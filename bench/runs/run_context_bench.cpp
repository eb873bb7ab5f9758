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

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double time_ms(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

void report(const std::string& name, const std::vector<double>& samples) {
    std::printf("%-58s p50 %8.3f ms  p95 %8.3f ms  (n=%zu)\n", name.c_str(), percentile(samples, 0.5),
                percentile(samples, 0.95), samples.size());
}

template <typename T>
T must(Result<T> result, const char* what) {
    if (!result.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, result.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(result).release_value();
}

void must(Result<void> result, const char* what) {
    if (!result.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, result.error().to_string().c_str());
        std::exit(1);
    }
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string words(std::mt19937& rng, size_t n) {
    const auto& vocabulary = vault_words();
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + vocabulary[rng() % vocabulary.size()];
    return out;
}

// 20 task pages of 1,000 tasks: a third checked, most with a due date within two months of today.
void write_task_pages(const fs::path& vault, std::mt19937& rng) {
    for (int page = 0; page < 20; ++page) {
        std::string text = "---\ntitle: Tasks " + std::to_string(page) + "\ntype: tasks\n---\n\n";
        for (int i = 0; i < 1000; ++i) {
            text += rng() % 3 == 0 ? "- [x] " : "- [ ] ";
            text += words(rng, 6);
            if (rng() % 4) {
                int day = static_cast<int>(rng() % 56) + 1;
                char due[32];
                std::snprintf(due, sizeof due, " due:2026-%02d-%02d", day > 28 ? 4 : 3, (day - 1) % 28 + 1);
                text += due;
            }
            if (rng() % 5 == 0) text += " +project" + std::to_string(rng() % 10);
            text += "\n";
        }
        write_text(vault / "tasks" / ("tasks-" + std::to_string(page) + ".md"), text);
    }
}

void insert_attachments(sqlite3& db, std::mt19937& rng) {
    must(execute_statements(db, "BEGIN"), "begin");
    for (int a = 0; a < 2000; ++a) {
        AttachmentRow row;
        row.id = "att_" + std::to_string(a);
        row.file_path = "assets/2026-03-01_doc-" + std::to_string(a) + ".pdf";
        row.original_name = "doc-" + std::to_string(a) + ".pdf";
        row.mime_type = "application/pdf";
        row.file_hash = row.id;
        row.file_size = 1000;
        row.extracted_text = words(rng, 200);
        must(upsert_attachment_row(db, row), "attachment row");
        for (int s = 0; s < 25; ++s) {
            AttachmentSegmentRow segment;
            segment.id = row.id + ":" + std::to_string(s);
            segment.attachment_id = row.id;
            segment.ordinal = s;
            segment.label = "Page " + std::to_string(s + 1);
            segment.locator = "page:" + std::to_string(s + 1);
            segment.content = words(rng, 120);
            must(insert_attachment_segment(db, segment), "segment row");
        }
    }
    must(execute_statements(db, "COMMIT"), "commit");
}

std::vector<HistoryTurn> long_history(std::mt19937& rng) {
    std::vector<HistoryTurn> history;
    for (int i = 0; i < 50; ++i) history.push_back({i % 2 ? "assistant" : "user", words(rng, 80)});
    return history;
}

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
