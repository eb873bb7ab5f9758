/*
 * Supplies benchmarks with test data and a few helpers for paths and reports. Task pages are
 * written as Markdown files in the vault, whereas attachments go straight into the database as
 * rows with no file behind them. Their random text, like that of the chat history, comes from the
 * caller's generator, so it depends on the seed and on the order of calls: one extra draw changes
 * everything generated after it. The prompts use no generator and depend on their index alone.
 */
#include "run_bench_data.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "attachments/attachment_rows.h"
#include "index/sqlite_connection.h"
#include "../sync/vault_generator.h"

namespace halvo::bench {

// Finds a file next to the executable, whatever the working directory is. readlink adds no
// terminator, hence the byte kept free for it. If it fails, the buffer becomes empty and the
// result is the bare name.
std::filesystem::path beside_this_program(const char* name) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return std::filesystem::path(self).parent_path() / name;
}

namespace fs = std::filesystem;

void report(const std::string& name, const std::vector<double>& samples) {
    std::printf("%-58s p50 %8.3f ms  p95 %8.3f ms  (n=%zu)\n", name.c_str(), percentile(samples, 0.5),
                percentile(samples, 0.95), samples.size());
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Takes one draw per word and puts spaces only between words; zero words give an empty string.
std::string words(std::mt19937& rng, size_t n) {
    const auto& vocabulary = vault_words();
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + vocabulary[rng() % vocabulary.size()];
    return out;
}

void write_task_pages(const fs::path& vault, std::mt19937& rng) {
    for (int page = 0; page < 20; ++page) {
        std::string text = "---\ntitle: Tasks " + std::to_string(page) + "\ntype: tasks\n---\n\n";
        for (int i = 0; i < 1000; ++i) {
            text += rng() % 3 == 0 ? "- [x] " : "- [ ] ";
            text += words(rng, 6);
            if (rng() % 4) {
                // Spreads due dates over two months of 28 days, so each date exists: day 28
                // becomes 03-28, day 29 becomes 04-01 and day 56 becomes 04-28.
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

// Needs a connection with no transaction open, as it begins its own. One transaction covers all
// 2,000 attachments and 50,000 segments, which spares a commit for each row.
void insert_attachments(sqlite3& db, std::mt19937& rng) {
    must(execute_statements(db, "BEGIN"), "begin");
    for (int a = 0; a < 2000; ++a) {
        AttachmentRow row;
        row.id = "att_" + std::to_string(a);
        row.file_path = "assets/2026-03-01_doc-" + std::to_string(a) + ".pdf";
        row.original_name = "doc-" + std::to_string(a) + ".pdf";
        row.mime_type = "application/pdf";
        // The id serves as the hash too, so no two attachments look like the same file.
        row.file_hash = row.id;
        row.file_size = 1000;
        row.extracted_text = words(rng, 200);
        must(upsert_attachment_row(db, row), "attachment row");
        for (int s = 0; s < 25; ++s) {
            AttachmentSegmentRow segment;
            // Ordinals count from 0 but pages from 1: the first segment of att_3 is "att_3:0",
            // labelled "Page 1".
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

// Turns alternate from "user" to a last "assistant", so a new user prompt can follow directly.
std::vector<HistoryTurn> long_history(std::mt19937& rng) {
    std::vector<HistoryTurn> history;
    for (int i = 0; i < 50; ++i) history.push_back({i % 2 ? "assistant" : "user", words(rng, 80)});
    return history;
}

std::vector<PromptKind> vault_prompt_kinds() {
    // Wraps round the vocabulary, so any index gives a word. The prompt functions hold their own
    // copy of this lambda because they are called after this function has returned.
    const auto word = [](size_t i) { return vault_words()[i % vault_words().size()]; };
    return {
        {"semantic question", [word](size_t i) { return "what did I write about " + word(i) + " and " + word(i * 7 + 3) + "?"; }},
        {"attachment question", [word](size_t i) { return "summarize the pdf about " + word(i); }},
        {"general chat", [word](size_t i) { return "thinking about " + word(i) + " " + word(i * 5 + 1) + " lately"; }},
    };
}

}  // namespace halvo::bench
