// The large index the run benchmarks share: a generated vault whose task pages hold 20,000
// tasks, 2,000 attachments with 50,000 segments, a long history, and the timing helpers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/result.h"
#include "runs/history_budget.h"
#include "../support/must.h"
#include "../support/timing.h"

struct sqlite3;

namespace halvo::bench {

// A program of this build that sits beside the running benchmark (such as halvo-sidecar).
std::filesystem::path beside_this_program(const char* name);
// "name  p50 … ms  p95 … ms  (n=…)".
void report(const std::string& name, const std::vector<double>& samples);

void write_text(const std::filesystem::path& path, const std::string& text);
std::string words(std::mt19937& rng, size_t n);
// 20 task pages of 1,000 tasks: a third checked, most with a due date within two months of today.
void write_task_pages(const std::filesystem::path& vault, std::mt19937& rng);
void insert_attachments(sqlite3& db, std::mt19937& rng);
// 50 turns of 80 words.
std::vector<HistoryTurn> long_history(std::mt19937& rng);

// A kind of prompt the run benchmarks time: its name and its i-th prompt.
struct PromptKind {
    const char* name;
    std::function<std::string(size_t)> prompt;
};
// A question about notes, one about an attachment and plain chat, made of the vault's words, so
// that the context and the send benchmarks time the same prompts.
std::vector<PromptKind> vault_prompt_kinds();

}  // namespace halvo::bench
