// Store synchronisation on a generated store: 10,000 attachments with 250,000 segments (every tenth
// with a completed extraction file). Times a cold rebuild into an empty index, an unchanged run, a
// run after one record changed, the longest wait of another database user during an unchanged run,
// and this process's peak memory.
//
//   attachment_sync_bench [--attachments N] [--segments-per-attachment M] [--work DIR] [--reuse] [--once]
//                         [--generate-only]
//
// --reuse keeps a store and index left in DIR by an earlier run (generating only what is missing),
// so that repeated measurements of the unchanged run skip the generation and the cold rebuild;
// --once stops after the first unchanged run (for profilers); --generate-only stops once the store
// is in DIR/vault (bench/launch_with_store.sh starts the application on it).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "attachment_extraction/extraction_records.h"
#include "attachment_extraction/extraction_segments.h"
#include "attachment_store/portable_store.h"
#include "attachment_sync/portable_sync.h"
#include "config/config_file.h"
#include "core/sha256.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "state/app_state.h"
#include "../support/timing.h"
#include "../support/peak_memory.h"

namespace fs = std::filesystem;
using namespace halvo;
using halvo::bench::Clock;
using halvo::bench::peak_rss_mib;
using halvo::bench::seconds_since;

namespace {

// Processor time of this process (all threads, user and system): less swayed by other load on
// the machine than the wall time.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string passage(size_t attachment, size_t ordinal) {
    std::string text = fmt::format("Attachment {} passage {}:", attachment, ordinal);
    static const char* words[] = {"container", "volume", "network", "registry", "service", "layer", "daemon", "image"};
    for (size_t i = 0; text.size() < 380; ++i) text += std::string(" ") + words[(attachment * 7 + ordinal * 3 + i) % 8];
    return text;
}

void generate(const fs::path& vault, size_t attachments, size_t segments_per) {
    for (size_t a = 0; a < attachments; ++a) {
        const std::string hash = sha256_hex(fmt::format("attachment {}", a));
        PortableAttachmentRecord r;
        r.id = "att_" + hash.substr(0, 24);
        r.fileHash = hash;
        r.relativePath = fmt::format("assets/2026-01-01_file-{}.pdf", a);
        r.originalName = fmt::format("file-{}.pdf", a);
        r.mimeType = "application/pdf";
        r.fileSize = 1000;
        r.createdAt = "2026-01-01T00:00:00+00:00";
        std::vector<AttachmentSegment> segments;
        std::string text;
        for (size_t s = 1; s <= segments_per; ++s) {
            segments.push_back({s, r.originalName, fmt::format("chunk-{}", s), passage(a, s)});
            text += segments.back().content + "\n\n";
        }
        auto written = write_portable_attachment(vault, r, text, segments);
        if (!written.ok()) throw std::runtime_error(written.error().to_string());
        if (a % 10 == 0) {
            AttachmentExtractionRow e;
            e.id = "ext_" + hash.substr(0, 24);
            e.attachment_id = r.id;
            e.extraction_status = "completed";
            e.visible_text = text;
            e.summary = "Summary of " + r.originalName;
            e.created_at = e.updated_at = "2026-01-02T00:00:00+00:00";
            e.completed_at = e.created_at;
            auto done = write_extraction_records(vault, *written, e);
            if (!done.ok()) throw std::runtime_error(done.error().to_string());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t attachments = 10000, segments_per = 25;
    fs::path work = fs::temp_directory_path() / "attachment-sync-bench";
    bool reuse = false, once = false, generate_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--reuse") reuse = true;
        else if (flag == "--once") once = true;
        else if (flag == "--generate-only") generate_only = true;
        else if (i + 1 >= argc) break;
        else if (flag == "--attachments") attachments = std::stoul(argv[++i]);
        else if (flag == "--segments-per-attachment") segments_per = std::stoul(argv[++i]);
        else if (flag == "--work") work = argv[++i];
    }
    const fs::path vault = work / "vault";
    const bool have_store = reuse && fs::exists(attachments_store_dir(vault));
    const bool have_index = have_store && fs::exists(work / "index.db");
    if (!have_store) {
        fs::remove_all(work);
        fs::create_directories(vault);
        auto start = Clock::now();
        generate(vault, attachments, segments_per);
        std::printf("generated %zu attachments, %zu segments: %.1f s\n", attachments, attachments * segments_per,
                    seconds_since(start));
    } else if (!have_index) {
        fs::remove(work / "index.db");
    }
    if (generate_only) return 0;

    auto opened = open_database(work / "index.db", 8);
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
        return 1;
    }
    HalvoConfig config = default_config();
    config.notesDir = vault.string();
    AppState state(work / ".halvo.json", work, DbConnection(opened->release()), config);

    auto run = [&](const char* what) {
        auto begin = Clock::now();
        const double cpu = cpu_seconds();
        auto synced = run_portable_attachment_sync(state);
        if (!synced.ok()) {
            std::fprintf(stderr, "%s: %s\n", what, synced.error().to_string().c_str());
            std::exit(1);
        }
        std::printf("%-28s %.2f s (processor %.2f s)\n", what, seconds_since(begin), cpu_seconds() - cpu);
    };
    if (!have_index) run("cold rebuild");
    run("unchanged sync");
    if (once) {
        std::printf("%-28s %ld MB\n", "peak RSS", peak_rss_mib());
        return 0;
    }

    // Another database user during an unchanged run: how long it waits at most.
    std::atomic<bool> done{false};
    double longest_wait_ms = 0;
    std::thread user([&] {
        while (!done) {
            auto asked = Clock::now();
            (void)state.with_db([](sqlite3& db) { return execute_statements(db, "SELECT 1"); });
            longest_wait_ms = std::max(longest_wait_ms, seconds_since(asked) * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    run("unchanged sync (with user)");
    done = true;
    user.join();
    std::printf("%-28s %.0f ms\n", "longest database wait", longest_wait_ms);

    const std::string hash = sha256_hex("attachment 1");
    auto loaded = load_portable_attachment_record(vault, hash);
    if (!loaded.ok() || !*loaded) return 1;
    auto changed = (*loaded)->segments;
    changed.front().content += " changed";
    (void)write_portable_attachment(vault, (*loaded)->record, "changed text", changed);
    run("one changed record");
    std::printf("%-28s %ld MB\n", "peak RSS", peak_rss_mib());
    return 0;
}
