// Attachment import: a generated 50 MB PDF of 1,100 pages imported while another thread keeps
// calling `search` and `get_page` on a 2,000-note vault (time to reply, this process's and the
// text helper's peak memory, p95 of the other thread's calls); 1,000 docker-doc Markdown files
// imported one after another (files per second); a 1 GB file imported once and then again as a
// duplicate (MB hashed per second).
//
//   attachment_import_bench [--work DIR]
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attachment_import/attachment_import.h"
#include "attachments/pdf_fixtures.h"
#include "commands/index_commands.h"
#include "commands/page_commands.h"
#include "commands/search_commands.h"
#include "index/open_database.h"
#include "../support/command_bench.h"
#include "../support/peak_memory.h"
#include "../sync/vault_generator.h"
#include "support/test_corpus.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

// A failed import ends the whole process, so no timing is ever printed for an import that did not
// happen.
ImportedAttachment import_or_exit(AppState& state, const fs::path& path) {
    auto imported = import_attachment_file(state, path.string());
    if (!imported.ok()) {
        std::fprintf(stderr, "importing %s: %s\n", path.c_str(), imported.error().to_string().c_str());
        std::exit(1);
    }
    return imported.release_value();
}

// Imports the large PDF on this thread while a second one alternates `search` and `get_page`
// against the same state, showing how far an import delays other callers. The fixed seed gives the
// same sequence of random numbers on every run.
void bench_pdf_beside_commands(CommandBench& bench, const fs::path& work) {
    const auto& words = vault_words();
    std::mt19937 random(7);
    {
        std::vector<std::string> pages;
        for (int p = 0; p < 1100; ++p) {
            std::string page;
            // 1,100 pages of at least 45,000 bytes make about 49.5 MB of text. Each line has at
            // least 111 bytes with its newline, so a page takes at most 406 lines.
            while (page.size() < 45'000) {
                std::string line;
                while (line.size() < 110) line += words[random() % words.size()] + " ";
                page += line + "\n";
            }
            pages.push_back(std::move(page));
        }
        std::ofstream(work / "big.pdf", std::ios::binary) << testing::pdf_with_pages(pages);
    }
    // This is a high-water mark that never falls, so it already includes building the PDF above.
    // Only import memory beyond that level shows as a difference.
    const long before = peak_rss_mib(RUSAGE_SELF);
    std::atomic<bool> done{false};
    // Only the second thread touches these vectors until it is joined; the percentiles are read
    // after that, so they need no lock.
    std::vector<double> search, get_page;
    std::thread other([&] {
        // The flag is checked once per pair of calls, so the last pair may finish shortly after
        // the import has returned.
        while (!done.load()) {
            search.push_back(time_ms([&] { bench.call("search", R"({"query":"project notes","limit":20})"); }));
            get_page.push_back(time_ms([&] { bench.call("get_page", R"({"title":"Hub"})"); }));
        }
    });
    const double reply = time_ms([&] { (void)import_or_exit(*bench.state, work / "big.pdf"); });
    done = true;
    other.join();
    // RUSAGE_CHILDREN covers only child processes that have ended and been waited for, and reports
    // the largest of them, not their sum.
    fmt::print("50 MB PDF import: {:.1f} MB, reply after {:.0f} ms; peak RSS this process {} MB (before: {} MB), "
               "text helper {} MB\n",
               fs::file_size(work / "big.pdf") / 1e6, reply, peak_rss_mib(RUSAGE_SELF), before, peak_rss_mib(RUSAGE_CHILDREN));
    fmt::print("  meanwhile: search p95 {:.1f} ms ({} calls), get_page p95 {:.1f} ms ({} calls)\n",
               percentile(search, 0.95), search.size(), percentile(get_page, 0.95), get_page.size());
}

void bench_docker_doc(CommandBench& bench, const fs::path& work) {
    auto corpus = testing::docker_doc_corpus();
    // Besides reporting the skip, this return keeps the loop below from running for ever: with no
    // source files the count would never reach 1000.
    if (corpus.files.empty()) {
        fmt::print("docker-doc: skipped ({})\n", corpus.skip_reason);
        return;
    }
    // Enough distinct files: later rounds add a line, so each copy is new content.
    std::vector<fs::path> files;
    // Goes over the corpus as often as needed. With 300 source files, rounds 0 to 2 give 900
    // copies and round 3 stops after 100 more. Each round has its own folder, so its copies do not
    // overwrite those of an earlier round.
    for (size_t round = 0; files.size() < 1000; ++round) {
        for (const auto& source : corpus.files) {
            if (files.size() == 1000) break;
            fs::path copy = work / "docker-doc" / std::to_string(round) / source.filename();
            fs::create_directories(copy.parent_path());
            std::ifstream in(source, std::ios::binary);
            std::ofstream out(copy, std::ios::binary);
            out << in.rdbuf() << "\n" << round << "\n";
            files.push_back(copy);
        }
    }
    // The copies are all written before the clock starts, so only the imports are timed.
    const double ms = time_ms([&] {
        for (const auto& file : files) (void)import_or_exit(*bench.state, file);
    });
    // Time is in milliseconds: 1000 files in 4000 ms are 250 files/s.
    fmt::print("docker-doc: {} files in {:.1f} s, {:.0f} files/s\n", files.size(), ms / 1000, files.size() * 1000 / ms);
}

void bench_duplicate(CommandBench& bench, const fs::path& work) {
    const fs::path big = work / "big.jpg";
    {
        // The inner scope closes the stream, so the last bytes are on file before the import reads
        // it.
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, '\0');
        std::mt19937 random(3);
        // 1024 blocks of 1 MiB make 1 GiB. The one block is refilled each time, so generating the
        // file needs little memory.
        for (int i = 0; i < 1024; ++i) {
            for (auto& c : block) c = static_cast<char>(random());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const double first = time_ms([&] { (void)import_or_exit(*bench.state, big); });
    const double again = time_ms([&] {
        // If the second import were not recognised as a duplicate, its time would not be the
        // hashing-only figure printed below, so the run ends with an error status.
        if (!import_or_exit(*bench.state, big).isDuplicate) std::exit(1);
    });
    // 1024 MiB over the time in milliseconds: 2000 ms gives 512 MB/s.
    fmt::print("1 GB file: first import {:.1f} s ({:.0f} MB/s hashed and copied); duplicate {:.1f} s ({:.0f} MB/s "
               "hashed)\n",
               first / 1000, 1024 * 1000 / first, again / 1000, 1024 * 1000 / again);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = fs::temp_directory_path() / "halvo-attachment-import-bench";
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
    fs::remove_all(work);
    const fs::path vault = work / "vault";
    generate_vault(vault, 2000, VaultStyle::Obsidian, 42);
    // The page that the `get_page` calls ask for by title. It has to be written before the sync
    // below, which brings the vault into the index.
    std::ofstream(vault / "Hub.md") << "# Hub\n\nThe page everything points at.\n";
    CommandBench bench;
    bench.open_vault(work, vault);
    // `bench.call` finds commands by name in this table, so they are registered before the first
    // call.
    register_index_commands(bench.table);
    register_page_commands(bench.table);
    register_search_commands(bench.table);
    bench.call("sync", "{}");

    // The PDF goes first because its report uses the process's peak memory; a peak left by the
    // other imports would hide its own.
    bench_pdf_beside_commands(bench, work);
    bench_docker_doc(bench, work);
    bench_duplicate(bench, work);
    fs::remove_all(work);
    return 0;
}
