// Attachment benchmarks: text of a generated 50 MB PDF of 1,100 pages (time, the helper's and this
// process's peak memory; only what fits on each page is text to the extractor), of a generated 10 MB EPUB, and search latency over 2,000 attachments with 50,000
// segments for queries of 1, 3 and 10 words, by `attachments_fts` and `attachment_segments_fts`.
// Words come from Debian's docker-doc (scripts/fetch-test-corpus.sh), or a fixed list without it.
//
//   attachments_bench [--work DIR] [--search-only] [--reuse] [--no-segments] [--segments-only] [--queries N]
//
// The attachment search is timed against the statement with FTS5's own bm25() and snippet(), and
// every answer is compared with that statement's (rows, order, snippets).
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "attachments/attachment_rows.h"
#include "attachments/text_extraction.h"
#include "attachments/pdf_fixtures.h"
#include "ebook/epub_fixtures.h"
#include "index/open_database.h"
#include "index/search_fts.h"
#include "index/sqlite_connection.h"
#include "runs/source_excerpts.h"
#include "../support/peak_memory.h"
#include "../support/timing.h"

namespace fs = std::filesystem;
using namespace halvo;
using halvo::bench::Clock;
using halvo::bench::ms_since;
using halvo::bench::peak_rss_kib;
using halvo::bench::seconds_since;
using halvo::bench::thread_cpu_ms;

namespace {

// Runs the corpus script through bash and takes its standard output as the path of a folder, then
// collects the words of each .md file below it. Duplicates stay in the list, so a random draw from
// it picks common words as often as the corpus uses them. The list returned is never empty, which
// text_of and the query builder need for their modulo.
std::vector<std::string> load_words(const fs::path& source_dir) {
    std::vector<std::string> words;
    FILE* pipe = popen(("bash '" + (source_dir / "scripts/fetch-test-corpus.sh").string() + "' 2>/dev/null").c_str(), "r");
    std::string folder;
    if (pipe) {
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) folder.append(buffer, n);
        // A script that exits with an error may still have printed something; clearing the folder
        // keeps that output from being walked as a path.
        if (pclose(pipe) != 0) folder.clear();
    }
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    if (!folder.empty()) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
            std::ifstream in(entry.path());
            std::string word;
            while (in >> word) {
                // Strips everything but letters, so "docker-compose," becomes "dockercompose", and
                // words left with fewer than three letters are dropped. The cast matters because
                // isalpha is undefined for negative char values, which UTF-8 bytes can be.
                word.erase(std::remove_if(word.begin(), word.end(), [](char c) { return !std::isalpha(static_cast<unsigned char>(c)); }),
                           word.end());
                if (word.size() >= 3) words.push_back(word);
            }
        }
    }
    // Too small a harvest is thrown away whole rather than mixed with the fixed list of 27 words.
    if (words.size() < 1000) {
        words.clear();
        for (const char* w : {"container", "image", "volume", "network", "docker", "build", "registry", "service",
                              "compose", "daemon", "engine", "layer", "tag", "push", "pull", "run", "exec", "port",
                              "host", "bridge", "swarm", "node", "secret", "config", "label", "filter", "format"})
            words.push_back(w);
    }
    fmt::print("words: {}{}\n", words.size(), folder.empty() ? " (fixed list)" : " (docker-doc)");
    return words;
}

// Appends random words until at least `bytes` bytes are there, so the result runs over by at most
// part of a word and its separator. `words` must not be empty. Each word advances the shared
// generator, so the text depends on every draw made before the call.
std::string text_of(const std::vector<std::string>& words, std::mt19937& random, size_t bytes, size_t line = 90) {
    std::string text;
    size_t line_start = 0;
    while (text.size() < bytes) {
        text += words[random() % words.size()];
        // The length is checked after the word is added, so lines end slightly over the limit:
        // with 90, a line of 88 characters that gains a six-letter word reaches 94 and is broken
        // there.
        if (text.size() - line_start > line) {
            text += '\n';
            line_start = text.size();
        } else {
            text += ' ';
        }
    }
    return text;
}

void bench_pdf(const fs::path& work, const std::vector<std::string>& words, std::mt19937& random) {
    {
        // 1,100 pages of 45,000 bytes give about 49.5 MB of text. The block frees the pages before
        // extraction starts, and the temporary stream closes at the end of its statement, so the
        // file is complete on disk when it is read.
        std::vector<std::string> pages;
        for (int i = 0; i < 1100; ++i) pages.push_back(text_of(words, random, 45'000, 120));
        std::ofstream(work / "big.pdf", std::ios::binary) << testing::pdf_with_pages(pages);
    }
    // Peak RSS is a high-water mark that never falls, and building the PDF has already raised it.
    // Only a later figure above this one shows memory that extraction added to this process.
    long parent_before = peak_rss_kib(RUSAGE_SELF);
    auto started = Clock::now();
    auto extracted = extract_attachment_text(work / "big.pdf", "application/pdf");
    double seconds = seconds_since(started);
    // The figure for children is that of the largest child already waited for, not a sum. A failed
    // extraction does not stop the benchmark; it shows as 0 segments and 0 MB of text.
    fmt::print("pdf: {:.1f} MB, 1100 pages: {:.2f} s, {} segments, {} MB text; helper peak RSS {} MB; "
               "this process peak RSS {} MB (before: {} MB)\n",
               fs::file_size(work / "big.pdf") / 1e6, seconds, extracted ? extracted->segments.size() : 0,
               extracted ? extracted->text.size() / 1000000 : 0, peak_rss_kib(RUSAGE_CHILDREN) / 1024,
               peak_rss_kib(RUSAGE_SELF) / 1024, parent_before / 1024);
}

// About 10 MB of deflated XHTML.
constexpr int k_epub_chapters = 270;

// Builds the book in memory, writes it, then times the extraction alone. Each chapter id ties
// three lists together: "c0" is a manifest item with the href "Text/c0.xhtml", a spine entry, and
// the archive entry "OEBPS/Text/c0.xhtml", since hrefs are relative to the folder of content.opf.
void bench_epub(const fs::path& work, const std::vector<std::string>& words, std::mt19937& random) {
    std::vector<testing::ManifestItem> items;
    std::vector<std::string> spine;
    // The EPUB container format wants the mimetype entry first in the archive, so it leads the
    // list.
    std::vector<testing::ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                              {"META-INF/container.xml", testing::container_xml("OEBPS/content.opf")}};
    for (int i = 0; i < k_epub_chapters; ++i) {
        std::string id = fmt::format("c{}", i);
        items.push_back({id, "Text/" + id + ".xhtml"});
        spine.push_back(id);
        std::string body;
        // Lines of about 400 characters make roughly 250 paragraphs per chapter. The words hold
        // letters alone, so the lines can go into the XHTML without escaping.
        std::string text = text_of(words, random, 100'000, 400);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) body += "<p>" + line + "</p>\n";
        entries.push_back({"OEBPS/Text/" + id + ".xhtml", testing::xhtml("<title>Chapter</title>", "<h1>Chapter " + id + "</h1>" + body)});
    }
    // The package document lists every chapter, so it can be made only after the loop has filled
    // `items` and `spine`.
    entries.push_back({"OEBPS/content.opf", testing::package_xml("<dc:title>Bench</dc:title>", items, spine)});
    testing::write_zip(work / "big.epub", entries);
    auto started = Clock::now();
    auto extracted = extract_attachment_text(work / "big.epub", "application/epub+zip");
    double seconds = seconds_since(started);
    fmt::print("epub: {:.1f} MB file, {} chapters of 100 kB: {:.2f} s, {} segments\n",
               fs::file_size(work / "big.epub") / 1e6, k_epub_chapters, seconds, extracted ? extracted->segments.size() : 0);
}

struct Latency {
    double p50 = 0, p95 = 0;
};

// Takes the samples by value because it sorts them. With 100 samples p50 is ms[50] and p95 is
// ms[95]; with one sample both are ms[0]. The samples must not be empty.
Latency percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// The statement the search ran before it had its own rank and snippet functions: the reference
// its answers must equal.
std::vector<AttachmentSearchHit> builtin_search(sqlite3& connection, const std::string& query, int64_t limit) {
    std::vector<AttachmentSearchHit> hits;
    // A query that yields no match expression has no hits, and no statement is run for it.
    auto expression = attachment_match_expression(query);
    if (!expression) return hits;
    // FTS5's rank column is bm25() by default, where better matches have lower values, so
    // ascending order puts the best first. The snippet comes from column 0, is at most 20 tokens
    // long and marks cut text with an ellipsis.
    auto statement = prepare_statement(connection,
                                       "SELECT a.id, a.file_path, a.original_name, a.mime_type, "
                                       "snippet(attachments_fts, 0, '<b>', '</b>', '\xE2\x80\xA6', 20) AS snippet "
                                       "FROM attachments_fts fts JOIN attachments a ON fts.rowid=a.rowid "
                                       "WHERE attachments_fts MATCH ?1 ORDER BY rank LIMIT ?2");
    if (!statement.ok() || !statement->bind_all({*expression, limit}).ok()) return hits;
    // Ends at the last row or at an error alike, and the rows read so far are returned. A list cut
    // short this way shows up in the caller's count of differing answers.
    while (true) {
        auto row = statement->step();
        if (!row.ok() || !*row) break;
        hits.push_back({*statement->text(0), *statement->text(1), *statement->text(2), *statement->text(3),
                        *statement->text(4)});
    }
    return hits;
}

// Writes 2,000 attachments with 25 segments each. One transaction surrounds all 52,000 writes;
// without it each would commit by itself and filling would take far longer.
void fill_index(sqlite3& connection, const std::vector<std::string>& words, std::mt19937& random) {
    (void)execute_statements(connection, "BEGIN");
    for (int a = 0; a < 2000; ++a) {
        AttachmentRow row;
        // Zero-padded numbers keep ids and hashes distinct and of fixed width: attachment 7 gets
        // "att_" and 24 digits ending in 7, and a hash of 64 digits, as long as a SHA-256 in hex.
        row.id = fmt::format("att_{:024}", a);
        row.file_path = fmt::format("assets/doc{}.pdf", a);
        row.original_name = fmt::format("doc{}.pdf", a);
        row.mime_type = "application/pdf";
        row.file_hash = fmt::format("{:064}", a);
        row.file_size = 1000;
        std::string text;
        std::vector<std::string> segments;
        for (int s = 0; s < 25; ++s) {
            segments.push_back(text_of(words, random, 1200));
            // The attachment's text is its own segments joined by blank lines, about 30 kB, so
            // both searches work on the same words.
            text += segments.back() + "\n\n";
        }
        row.extracted_text = text;
        (void)upsert_attachment_row(connection, row);
        // Segments name the attachment by row.id, so its row is written first. Their numbers run
        // from 1 to 25.
        for (int s = 0; s < 25; ++s)
            (void)insert_attachment_segment(
                connection, segment_row_from_segment(row.id, "document", {static_cast<uint64_t>(s + 1), "Doc", "chunk", segments[s]}));
    }
    (void)execute_statements(connection, "COMMIT");
}

// With `reuse`, an index left by an earlier run is searched as it is. The queries come from their
// own seed, so every run asks the same ones.
struct SearchOptions {
    bool reuse = false;
    bool segments = true;  // also time the excerpt builder's search of `attachment_segments_fts`
    bool segments_only = false;  // that search alone, with no other search or comparison (for profilers)
    int queries = 100;     // per query length and word pool
};

// Times the searches for each pairing of two word pools and three query lengths, and prints one
// line per pairing. With the default of 100 queries that makes 600 queries in all.
void bench_search(const fs::path& work, const std::vector<std::string>& words, std::mt19937& random,
                  const SearchOptions& options) {
    // Asking for reuse has no effect when no index is there yet; the index is then built as usual.
    const bool fresh = !options.reuse || !fs::exists(work / "index.db");
    if (fresh) fs::remove(work / "index.db");
    auto db = open_database(work / "index.db", 8);
    if (!db.ok()) {
        fmt::print("open_database: {}\n", db.error().to_string());
        return;
    }
    sqlite3& connection = *db->handle();
    if (fresh) fill_index(connection, words, random);

    // Words as often as the corpus uses them (most are in every generated attachment), and words of
    // its vocabulary taken evenly (most are in few attachments).
    std::vector<std::string> vocabulary(words);
    // std::unique drops only neighbouring duplicates, so the words must be sorted first.
    std::sort(vocabulary.begin(), vocabulary.end());
    vocabulary.erase(std::unique(vocabulary.begin(), vocabulary.end()), vocabulary.end());
    std::mt19937 query_random(33);
    // `words` is const and `vocabulary` is not, so their addresses differ in type; the cast gives
    // the list one element type.
    for (const std::vector<std::string>* pool : {&words, static_cast<const std::vector<std::string>*>(&vocabulary)})
    for (int count : {1, 3, 10}) {
        std::vector<double> attachment_ms, builtin_ms, segment_ms, attachment_cpu_ms, builtin_cpu_ms, segment_cpu_ms;
        int differing = 0, differing_segments = 0;
        for (int q = 0; q < options.queries; ++q) {
            std::string query;
            // Words are drawn with replacement, so a query may repeat one. The draw comes before
            // the segments-only branch, so that mode asks the same queries as a full run.
            for (int w = 0; w < count; ++w) query += (*pool)[query_random() % pool->size()] + " ";
            // This test comes before the one for `segments`, so with both flags given the segment
            // search still runs. No samples are taken here.
            if (options.segments_only) {
                (void)search_attachment_segments(connection, query, 20);
                continue;
            }
            auto started = Clock::now();
            double cpu_started = thread_cpu_ms();
            auto hits = search_attachments_fts(connection, query, 20);
            attachment_ms.push_back(ms_since(started));
            attachment_cpu_ms.push_back(thread_cpu_ms() - cpu_started);

            // The reference runs second on the same connection, so it can find pages cached that
            // the first search had to read.
            started = Clock::now();
            cpu_started = thread_cpu_ms();
            auto reference = builtin_search(connection, query, 20);
            builtin_ms.push_back(ms_since(started));
            builtin_cpu_ms.push_back(thread_cpu_ms() - cpu_started);
            // A search that fails counts as a differing answer.
            if (!hits.ok() || *hits != reference) ++differing;

            if (!options.segments) continue;
            started = Clock::now();
            cpu_started = thread_cpu_ms();
            auto segments = search_attachment_segments(connection, query, 20);
            segment_ms.push_back(ms_since(started));
            segment_cpu_ms.push_back(thread_cpu_ms() - cpu_started);
            // The every-match ranking runs outside the timed span; it serves only to check the
            // faster answer.
            auto every = search_attachment_segments(connection, query, 20, SegmentRanking::EveryMatch);
            if (!segments.ok() || !every.ok() || *segments != *every) ++differing_segments;
        }
        // The sample vectors are empty in this mode, and percentiles must not be given an empty
        // one.
        if (options.segments_only) continue;
        auto a = percentiles(attachment_ms);
        auto b = percentiles(builtin_ms);
        // Without the segment search its samples are empty too, so a zero Latency stands in and is
        // not printed.
        auto s = options.segments ? percentiles(segment_ms) : Latency{};
        fmt::print("search, {:2} {} words: attachments_fts p50 {:.1f} ms p95 {:.1f} ms (bm25()+snippet() p50 {:.1f} ms "
                   "p95 {:.1f} ms; answers differing {}/{})",
                   count, pool == &words ? "corpus" : "vocabulary", a.p50, a.p95, b.p50, b.p95, differing, options.queries);
        // Processor time of this thread: what the load of other processes adds to the wall time
        // is left out.
        const auto a_cpu = percentiles(attachment_cpu_ms);
        const auto b_cpu = percentiles(builtin_cpu_ms);
        fmt::print("; thread processor time p50 {:.1f} ms p95 {:.1f} ms (bm25()+snippet() p50 {:.1f} ms p95 {:.1f} ms)",
                   a_cpu.p50, a_cpu.p95, b_cpu.p50, b_cpu.p95);
        if (options.segments)
            fmt::print("; segment search p50 {:.1f} ms p95 {:.1f} ms, thread processor time p95 {:.1f} ms (answers "
                       "differing from every-match ranking {}/{})",
                       s.p50, s.p95, percentiles(segment_cpu_ms).p95, differing_segments, options.queries);
        fmt::print("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = fs::temp_directory_path() / "halvo-attachments-bench";
    bool search_only = false;
    SearchOptions search;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Options with a value need one more argument after them. A trailing "--work" without a
        // value matches no branch and is ignored, as are unknown arguments. The query count is
        // raised to at least 1, so "--queries abc", which atoi reads as 0, still gives percentiles
        // a sample.
        if (argument == "--work" && i + 1 < argc) work = argv[++i];
        else if (argument == "--search-only") search_only = true;
        else if (argument == "--reuse") search.reuse = true;
        else if (argument == "--no-segments") search.segments = false;
        else if (argument == "--segments-only") search.segments_only = true;
        else if (argument == "--queries" && i + 1 < argc) search.queries = std::max(1, std::atoi(argv[++i]));
    }
    // Existing contents are left in place, which is what lets --reuse find an earlier index.
    fs::create_directories(work);
    // From the build's own record: __FILE__ is relative to the build folder under ccache.
    const fs::path source_dir = HALVO_BENCH_SOURCE_DIR;
    auto words = load_words(source_dir);
    // One generator feeds the PDF, the EPUB and the index in turn. With --search-only the first
    // two draw nothing, so a freshly built index holds other text than in a full run.
    std::mt19937 random(42);
    if (!search_only) {
        bench_pdf(work, words, random);
        bench_epub(work, words, random);
    }
    bench_search(work, words, random, search);
    return 0;
}
