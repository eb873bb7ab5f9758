// Parse throughput of the Markdown note parser on a generated vault-like corpus, in bytes per second
// (reported by Google Benchmark as MB/s). Run from a Release build.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "parser/blocks.h"

namespace {

// Notes shaped like a working vault: front matter, headings, nested lists and tasks with links and
// tags, paragraphs, quotes and code; about a third already carry their id comments.
std::vector<std::string> generate_corpus(size_t notes) {
    // The fixed seed and plain modulo give the same draws with any standard library, which
    // std::uniform_int_distribution does not promise, so throughput can be compared between runs.
    std::mt19937 rng(42);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    const char* words[] = {"alpha", "review", "meeting", "draft", "idea", "garden", "project", "weekly", "note", "plan"};
    // Links and tags come on top of the n words: about one word in twelve is followed by a link
    // such as [[garden page]], and one in fifteen by a tag.
    auto sentence = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += words[pick(std::size(words))];
            if (pick(12) == 0) s += " [[" + std::string(words[pick(std::size(words))]) + " page]]";
            if (pick(15) == 0) s += " #" + std::string(words[pick(std::size(words))]);
        }
        return s;
    };
    std::vector<std::string> corpus;
    for (size_t n = 0; n < notes; ++n) {
        // The day is drawn from 1 to 9, so the fixed "0" before it always gives a valid two-digit
        // day.
        std::string text = "---\ntitle: Note " + std::to_string(n) + "\ntags: [" + words[pick(10)] + ", " +
                           words[pick(10)] + "]\ncreated: 2024-05-0" + std::to_string(1 + pick(9)) +
                           "\nrating: " + std::to_string(pick(5)) + "\n---\n\n";
        size_t sections = 3 + pick(4);
        for (size_t s = 0; s < sections; ++s) {
            text += "## " + sentence(3) + "\n\n" + sentence(30 + pick(40)) + "\n" + sentence(20) + "\n\n";
            // The limit is drawn anew at every check, so a list has 4 to 9 items, most often 5 or
            // 6.
            for (size_t i = 0; i < 4 + pick(6); ++i) {
                text += std::string(pick(3) == 0 ? "  " : "") + (pick(3) == 0 ? "- [ ] " : "- ") + sentence(8);
                // Ids are unique across the corpus, since sections stay below 6 and items below 9:
                // note 3, section 2, item 4 gives blk_3002004.
                if (pick(3) == 0) text += " <!-- id:blk_" + std::to_string(1000000 * n + 1000 * s + i) + " -->";
                text += "\n";
            }
            text += "\n> " + sentence(12) + "\n\n";
            if (pick(3) == 0) text += "```cpp\nint main() { return 0; }\n#include <x>\n```\n\n";
        }
        corpus.push_back(std::move(text));
    }
    return corpus;
}

// The corpus is static, so it is built once, outside the timed loop, and both layouts parse the
// same notes.
void run(benchmark::State& state, bool managed) {
    static const std::vector<std::string> corpus = generate_corpus(500);
    size_t bytes = 0;
    for (const auto& note : corpus) bytes += note.size();
    for (auto _ : state) {
        // The claims are shared by all notes of one pass but start empty in the next. Kept longer,
        // they would already hold the ids of the pass before, and later iterations would do
        // different work.
        halvo::SetBlockIdClaims claims;
        for (size_t i = 0; i < corpus.size(); ++i) {
            auto note = halvo::parse_markdown("vault/note-" + std::to_string(i) + ".md", corpus[i], std::nullopt,
                                              claims, managed);
            // Without this the compiler could drop a parse whose result is never used.
            benchmark::DoNotOptimize(note);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["notes"] = double(corpus.size());
    state.counters["corpus_bytes"] = double(bytes);
}

void BM_ParseManagedLayout(benchmark::State& state) { run(state, true); }
void BM_ParsePreservedLayout(benchmark::State& state) { run(state, false); }

}  // namespace

// One iteration parses all 500 notes, so the time shown is for the whole corpus, not for one note.
BENCHMARK(BM_ParseManagedLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePreservedLayout)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
