// Vault synchronisation and search timings on generated vaults, in one run:
//   B1 cold full sync (Obsidian-style; the managed vault, whose first sync writes every file back,
//      reported on its own), B2 sync with nothing changed, B3 sync_file of one changed note and
//      syncs after changing 1 and 100 files, B4 full-text search, B5 hybrid search against a fake
//      embedding service on 127.0.0.1, and peak memory; B6 a cold sync of one long note in each
//      line ending (a note of lone "\r" within 2x of the same note in "\n").
// Two floors in the same run: reading and hashing every file, and inserting the same block texts
// into an empty FTS5 table in one transaction.
//
//   vault_sync_bench [--notes N] [--work DIR] [--seed S] [--cold-only 1] [--long-note-only 1]
// Run from a Release build (scripts/bench.sh). The work folder is emptied first.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/freed_memory.h"
#include "core/sha256.h"
#include "index/embedding_client.h"
#include "index/embedding_store.h"
#include "index/open_database.h"
#include "index/search_fts.h"
#include "index/search_index.h"
#include "state/app_state.h"
#include "parser/blocks.h"
#include "sync/markdown_files.h"
#include "sync/vault_sync.h"
#include "vault_generator.h"
#include "../support/must.h"
#include "../support/timing.h"
#include "../support/peak_memory.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

constexpr uint32_t k_dimensions = 64;

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

struct Options {
    size_t notes = 10000;
    fs::path work = fs::temp_directory_path() / "halvo-sync-bench";
    uint32_t seed = 42;
    bool cold_only = false;  // the floors and B1 alone, for profiling the first sync
    bool long_note_only = false;  // B6 alone
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--notes") options.notes = std::stoul(argv[i + 1]);
        else if (flag == "--work") options.work = fs::absolute(argv[i + 1]);
        else if (flag == "--seed") options.seed = uint32_t(std::stoul(argv[i + 1]));
        else if (flag == "--cold-only") options.cold_only = std::string_view(argv[i + 1]) == "1";
        else if (flag == "--long-note-only") options.long_note_only = std::string_view(argv[i + 1]) == "1";
    }
    return options;
}

void print_row(const char* name, double ms, const std::string& note = "") {
    std::printf("  %-46s %10.1f ms  %s\n", name, ms, note.c_str());
}

std::string ratio_text(double value, double floor, double target) {
    char text[128];
    std::snprintf(text, sizeof text, "%.2fx floor (target <= %.1fx: %s)", value / floor, target,
                  value / floor <= target ? "met" : "missed");
    return text;
}

// Reads and hashes every file of the listing: the least a full sync must do.
double read_and_hash_floor(const std::vector<fs::path>& files) {
    size_t bytes = 0;
    const double ms = time_ms([&] {
        for (const auto& path : files) {
            auto text = read_note_text(path);
            if (text.ok()) bytes += sha256_hex(text.value()).size();
        }
    });
    if (bytes == 0) std::fprintf(stderr, "no files read\n");
    return ms;
}

// Every block text (titles included) of the vault, as the parser makes them.
std::vector<std::string> block_texts(const std::vector<fs::path>& files) {
    std::vector<std::string> texts;
    for (const auto& path : files) {
        SetBlockIdClaims claims;
        const std::string content = must(read_note_text(path), "reading");
        ParsedNote note = parse_markdown(path.string(), content, std::nullopt, claims, false);
        for (auto& block : note.blocks) texts.push_back(std::move(block.content));
    }
    return texts;
}

void remove_database(const fs::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

// Inserts `texts` into an empty FTS5 table with the index's tokenizer, in one transaction, in a new
// database file. `cpu_ms` gets the calling thread's CPU time for the same span.
double fts_floor(const fs::path& db_path, const std::vector<std::string>& texts, double& cpu_ms) {
    remove_database(db_path);
    Database db = must(open_database(db_path, k_dimensions), "opening floor db");
    must(db.execute("CREATE VIRTUAL TABLE floor_fts USING fts5(content, tokenize='porter unicode61')"), "create");
    Statement insert = must(db.prepare("INSERT INTO floor_fts(content) VALUES (?1)"), "prepare");
    const double cpu_started = thread_cpu_ms();
    const double ms = time_ms([&] {
        must(db.execute("BEGIN"), "begin");
        for (const auto& text : texts) {
            insert.reset();
            must(insert.bind(1, text), "bind");
            must(insert.run(), "insert");
        }
        must(db.execute("COMMIT"), "commit");
    });
    cpu_ms = thread_cpu_ms() - cpu_started;
    return ms;
}

// "integrity ok" when PRAGMA integrity_check and the FTS5 integrity check (rank 1 also compares the
// full-text index with its content table) find nothing, else what they found.
std::string integrity_text(Database& db) {
    Statement check = must(db.prepare("PRAGMA integrity_check"), "integrity_check");
    std::string found;
    while (must(check.step(), "integrity_check")) {
        const std::string line = must(check.text(0), "integrity_check");
        if (line != "ok") found += line + "; ";
    }
    auto fts = db.execute("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)");
    if (!fts.ok()) found += "blocks_fts: " + fts.error().message();
    return found.empty() ? "integrity ok" : "INTEGRITY FAILED: " + found;
}

VaultSyncContext context_for(const fs::path& vault, bool managed) {
    VaultSyncContext context = new_vault_sync_context(vault);
    context.managed_layout = managed;
    return context;
}

SyncResult run_sync(const VaultSyncContext& context, Database& db) {
    std::vector<PageToEmbed> to_embed;
    return must(sync_vault(context, *db.handle(), to_embed), "sync");
}

void append_line(const fs::path& path, const std::string& line) {
    std::ofstream(path, std::ios::binary | std::ios::app) << "\n" << line << "\n";
}

std::string page_id_of(Database& db, const fs::path& path) {
    Statement query = must(db.prepare("SELECT page_id FROM files WHERE file_path=?1"), "prepare");
    must(query.bind(1, path.string()), "bind");
    must(query.step(), "step");
    return must(query.text(0), "page id");
}

std::vector<std::string> make_queries(size_t words, size_t count, uint32_t seed) {
    std::mt19937 rng(seed + uint32_t(words));
    const auto& vocabulary = vault_words();
    std::vector<std::string> queries;
    for (size_t q = 0; q < count; ++q) {
        std::string query;
        for (size_t w = 0; w < words; ++w) {
            if (w) query += ' ';
            // Half the words common, half from the long tail.
            query += (w % 2 == 0) ? vocabulary[rng() % 42] : vocabulary[42 + rng() % (vocabulary.size() - 42)];
        }
        queries.push_back(std::move(query));
    }
    return queries;
}

std::vector<float> deterministic_vector(std::string_view text) {
    const std::string digest = sha256_hex(text);
    std::vector<float> vector(k_dimensions);
    for (uint32_t i = 0; i < k_dimensions; ++i) vector[i] = float(uint8_t(digest[i % digest.size()]) % 17) / 17.0f;
    return vector;
}

// A stand-in embedding service: the same text always gets the same vector.
class FakeEmbeddingServer {
public:
    FakeEmbeddingServer() {
        m_server.Post("/embeddings", [](const httplib::Request& request, httplib::Response& response) {
            auto body = nlohmann::json::parse(request.body, nullptr, false);
            std::string input = body.is_object() && body["input"].is_string() ? body["input"].get<std::string>() : "";
            nlohmann::json reply = {{"data", {{{"embedding", deterministic_vector(input)}}}}};
            response.set_content(reply.dump(), "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeEmbeddingServer() {
        m_server.stop();
        m_thread.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

void store_page_vectors(Database& db) {
    Statement pages = must(db.prepare("SELECT id, content FROM blocks WHERE is_page = 1"), "pages");
    must(db.execute("BEGIN"), "begin");
    while (must(pages.step(), "step")) {
        const std::string id = must(pages.text(0), "id");
        must(store_page_embedding(*db.handle(), id, embedding_to_bytes(deterministic_vector(must(pages.text(1), "c")))),
             "store vector");
    }
    must(db.execute("COMMIT"), "commit");
}

struct Latency {
    double p50 = 0;
    double p95 = 0;
};

Latency measure(const std::vector<std::string>& queries, const std::function<void(const std::string&)>& search) {
    std::vector<double> times;
    for (const auto& query : queries) times.push_back(time_ms([&] { search(query); }));
    return {percentile(times, 0.5), percentile(times, 0.95)};
}

// One long paragraph of short lines: every line splitter of the sync crosses it, so a splitter that
// searches the rest of the note once per line shows as seconds. 200,000 lines make 4.2 MB, a
// note someone may well keep (a log, an old export) and still under a second to sync.
constexpr size_t k_long_note_lines = 200000;

struct LongNoteEnding {
    const char* name;
    const char* ending;
    const char* folder;
};
// LF first: the others are measured against it.
constexpr LongNoteEnding k_long_note_endings[] = {
    {"LF", "\n", "long-lf"}, {"CRLF", "\r\n", "long-crlf"}, {"CR alone (old Mac)", "\r", "long-cr"}};

// The median of three cold syncs of a vault holding only the long note, each into a new database.
double long_note_sync_ms(const fs::path& work, const LongNoteEnding& ending) {
    const fs::path vault = work / ending.folder;
    fs::create_directories(vault);
    {
        std::ofstream out(vault / "long.md", std::ios::binary);
        const std::string line = std::string("line of old mac text") + ending.ending;
        for (size_t i = 0; i < k_long_note_lines; ++i) out << line;
    }
    const fs::path db_path = work / "long.db";
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        remove_database(db_path);
        Database db = must(open_database(db_path, k_dimensions), "open");
        SyncResult result;
        runs.push_back(time_ms([&] { result = run_sync(context_for(vault, false), db); }));
        if (result.added != 1 || !result.errors.empty()) std::fprintf(stderr, "long note not added\n");
    }
    return median(runs);
}

void print_long_note_rows(const fs::path& work) {
    std::printf("\nB6 cold sync of one note of %zu lines, by its line ending (medians of 3)\n", k_long_note_lines);
    const double lf_ms = long_note_sync_ms(work, k_long_note_endings[0]);
    for (const LongNoteEnding& ending : k_long_note_endings) {
        const double ms = &ending == k_long_note_endings ? lf_ms : long_note_sync_ms(work, ending);
        char note[96];
        std::snprintf(note, sizeof note, "%.2fx the LF note (target <= 2x: %s)", ms / lf_ms,
                      ms <= 2 * lf_ms ? "met" : "missed");
        print_row(ending.name, ms, note);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The allocator as the application sets it up, since the sync's speed depends on it.
    limit_kept_free_memory();
    const Options options = parse_options(argc, argv);
    fs::remove_all(options.work);
    fs::create_directories(options.work);
    if (options.long_note_only) {
        print_long_note_rows(options.work);
        return 0;
    }
    const fs::path obsidian = options.work / "obsidian";
    const fs::path managed = options.work / "managed";

    std::printf("Vault synchronisation benchmark: %zu notes per vault, seed %u, work folder %s\n", options.notes,
                options.seed, options.work.c_str());
    const double generating = time_ms([&] {
        generate_vault(obsidian, options.notes, VaultStyle::Obsidian, options.seed);
        generate_vault(managed, options.notes, VaultStyle::Managed, options.seed);
    });
    std::vector<fs::path> files;
    const double walk = time_ms([&] { files = list_markdown_files(obsidian); });
    size_t vault_bytes = 0;
    for (const auto& path : files) vault_bytes += fs::file_size(path);
    std::printf("  generated 2 vaults in %.0f ms; Obsidian-style vault: %zu files, %.1f MB\n", generating,
                files.size(), double(vault_bytes) / 1e6);

    std::printf("\nFloors\n");
    std::vector<double> hash_runs;
    for (int i = 0; i < 3; ++i) hash_runs.push_back(read_and_hash_floor(files));
    const double hash_floor = median(hash_runs);
    const std::vector<std::string> texts = block_texts(files);
    print_row("walk (list_markdown_files)", walk);
    print_row("read and hash every file (median of 3)", hash_floor);

    // The floor and the cold sync take turns, three times each, so that a change in the machine's
    // load moves both.
    std::printf("\nB1 cold full sync (medians of 3 runs, each cold sync after an FTS5 floor run)\n");
    std::vector<double> floor_runs;
    std::vector<double> cold_runs;
    // The calling thread's CPU time moves far less with the machine's load than the wall clock:
    // it shows a change to the sync's own thread (every database step runs there) when the
    // wall-clock runs of a busy machine spread wider than the change.
    std::vector<double> floor_cpu;
    std::vector<double> cold_cpu;
    std::optional<Database> cold_db;
    SyncResult cold;
    const fs::path obsidian_db_path = options.work / "obsidian.db";
    for (int i = 0; i < 3; ++i) {
        floor_runs.push_back(fts_floor(options.work / "floor.db", texts, floor_cpu.emplace_back()));
        cold_db.reset();
        remove_database(obsidian_db_path);
        cold_db.emplace(must(open_database(obsidian_db_path, k_dimensions), "open"));
        const double cpu_started = thread_cpu_ms();
        cold_runs.push_back(time_ms([&] { cold = run_sync(context_for(obsidian, false), *cold_db); }));
        cold_cpu.push_back(thread_cpu_ms() - cpu_started);
    }
    Database& obsidian_db = *cold_db;
    const double fts_floor_ms = median(floor_runs);
    const double b1 = median(cold_runs);
    print_row("FTS5 insert of every block text, 1 txn", fts_floor_ms, std::to_string(texts.size()) + " blocks");
    char runs_text[96];
    std::snprintf(runs_text, sizeof runs_text, "runs %.0f / %.0f / %.0f ms; ", cold_runs[0], cold_runs[1], cold_runs[2]);
    print_row("Obsidian-style vault", b1, std::string(runs_text) + "added " + std::to_string(cold.added) + ", errors " +
                                             std::to_string(cold.errors.size()) + "; " +
                                             ratio_text(b1, fts_floor_ms, 5) + " [FTS5 floor]; " +
                                             integrity_text(obsidian_db));
    std::snprintf(runs_text, sizeof runs_text, "runs %.0f / %.0f / %.0f ms; floor's median %.0f ms, ", cold_cpu[0],
                  cold_cpu[1], cold_cpu[2], median(floor_cpu));
    print_row("  its calling thread's CPU time (median)", median(cold_cpu),
              std::string(runs_text) + ratio_text(median(cold_cpu), median(floor_cpu), 5));
    if (options.cold_only) {
        std::printf("\nPeak memory (getrusage ru_maxrss): %.1f MiB\n", double(peak_rss_kib()) / 1024.0);
        return 0;
    }
    Database managed_db = must(open_database(options.work / "managed.db", k_dimensions), "open");
    SyncResult managed_cold;
    const double b1_managed = time_ms([&] { managed_cold = run_sync(context_for(managed, true), managed_db); });
    print_row("managed vault (writes every file back)", b1_managed,
              "added " + std::to_string(managed_cold.added) + "; " +
                  ratio_text(b1_managed, fts_floor_ms, 5) + " [FTS5 floor, no target]; " +
                  integrity_text(managed_db));
    const double b1_managed_again = time_ms([&] { run_sync(context_for(managed, true), managed_db); });
    print_row("managed vault, second sync (nothing to write)", b1_managed_again);

    std::printf("\nB2 sync with nothing changed\n");
    std::vector<double> b2_runs;
    for (int i = 0; i < 5; ++i) {
        SyncResult result;
        b2_runs.push_back(time_ms([&] { result = run_sync(context_for(obsidian, false), obsidian_db); }));
        if (result.added + result.updated + result.removed != 0) std::fprintf(stderr, "unexpected changes\n");
    }
    const double b2 = median(b2_runs);
    print_row("Obsidian-style vault (median of 5)", b2, ratio_text(b2, hash_floor, 1.5) + " [read-and-hash floor]");

    std::printf("\nB3 one changed note\n");
    std::vector<double> b3_runs;
    std::vector<double> b3_with_links;
    for (size_t i = 0; i < 20; ++i) {
        const fs::path& path = files[(i * 7919) % files.size()];
        append_line(path, "Edited paragraph " + std::to_string(i) + " with [[Note 1 review]]");
        const std::string page_id = page_id_of(obsidian_db, path);
        std::vector<PageToEmbed> to_embed;
        SyncResult result;
        double resolve_ms = 0;
        b3_runs.push_back(time_ms([&] {
            must(sync_file(context_for(obsidian, false), *obsidian_db.handle(), path, result, true, page_id, to_embed),
                 "sync_file");
        }));
        resolve_ms = time_ms([&] { must(resolve_dangling_links(*obsidian_db.handle()), "resolve"); });
        b3_with_links.push_back(b3_runs.back() + resolve_ms);
    }
    const double b3 = median(b3_runs);
    print_row("sync_file of one changed note (median of 20)", b3, std::string("target < 20 ms: ") + (b3 < 20 ? "met" : "missed"));
    print_row("sync_file + resolve_dangling_links (median)", median(b3_with_links));
    for (size_t changed : {size_t(1), size_t(100)}) {
        for (size_t i = 0; i < changed; ++i) append_line(files[(i * 104729 + 13) % files.size()], "Change " + std::to_string(i));
        SyncResult result;
        const double ms = time_ms([&] { result = run_sync(context_for(obsidian, false), obsidian_db); });
        char label[64];
        std::snprintf(label, sizeof label, "sync after changing %zu file%s", changed, changed == 1 ? "" : "s");
        char note[96];
        std::snprintf(note, sizeof note, "updated %u; %.2fx B2", result.updated, ms / b2);
        print_row(label, ms, note);
    }

    std::printf("\nB4 full-text search (limit 20, 200 queries each)\n");
    double b4_three_p50 = 0;
    for (size_t words : {size_t(1), size_t(3), size_t(10)}) {
        const auto queries = make_queries(words, 200, options.seed);
        const Latency latency = measure(queries, [&](const std::string& query) {
            (void)must(search_blocks_fts(*obsidian_db.handle(), query, 20), "search");
        });
        if (words == 3) b4_three_p50 = latency.p50;
        std::printf("  %2zu-word queries: p50 %.2f ms, p95 %.2f ms\n", words, latency.p50, latency.p95);
    }
    std::printf("  3-word p50 target < 5 ms: %s\n", b4_three_p50 < 5 ? "met" : "missed");

    std::printf("\nB5 hybrid search against a fake embedding service (limit 20, 100 queries each)\n");
    store_page_vectors(obsidian_db);
    FakeEmbeddingServer server;
    HalvoConfig config;
    AppState state(options.work / ".halvo.json", options.work, DbConnection(obsidian_db.handle()), config);
    const EmbeddingClient client = build_embedding_client(EmbeddingEndpoint{server.base_url(), "fake", "key", k_dimensions});
    for (size_t words : {size_t(1), size_t(3), size_t(10)}) {
        const auto queries = make_queries(words, 100, options.seed + 1);
        const Latency latency = measure(queries, [&](const std::string& query) {
            (void)must(hybrid_search(state, client, query, 20), "hybrid search");
        });
        std::printf("  %2zu-word queries: p50 %.2f ms, p95 %.2f ms\n", words, latency.p50, latency.p95);
    }
    // The state only borrowed the connection; the Database closes it.
    (void)state.db.with_even_if_poisoned([](DbConnection& connection, bool) { (void)connection.release(); });

    const double peak_mib = double(peak_rss_kib()) / 1024.0;
    std::printf("\nPeak memory (getrusage ru_maxrss): %.1f MiB (target <= 400 MiB: %s)\n", peak_mib,
                peak_mib <= 400 ? "met" : "missed");

    // After the peak above, which stays the figure of the generated vaults alone.
    print_long_note_rows(options.work);
    return 0;
}
