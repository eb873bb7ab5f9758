// Captures through the loopback bridge into a generated 10,000-note vault: POST /capture with a
// 20 KB article (goal p95 < 50 ms), and a url-only capture of an article served on 127.0.0.1
// (goal p95 < 100 ms), each from the request until the answer is read.
//
//   capture_bench [--notes N] [--work DIR] [--rounds R] [--reuse 1]
// Run from a Release build. The work folder is emptied first, unless --reuse finds the vault and
// index a run before left there (for profiling: the captures of earlier runs stay in it).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include <httplib.h>

#include "capture_bridge/capture_bridge_server.h"
#include "index/open_database.h"
#include "state/app_handle.h"
#include "sync/vault_layout.h"
#include "sync/vault_sync.h"
#include "../support/command_bench.h"
#include "../sync/vault_generator.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

// CPU time of the whole process (client, bridge and page server alike): unlike the wall time, it
// does not grow with the machine's other load.
double process_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

std::string load_average() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    char text[64] = {};
    if (file) {
        (void)std::fgets(text, sizeof text, file);
        std::fclose(file);
    }
    std::string out(text);
    return out.substr(0, out.find(' '));
}

// Times `rounds` runs of `capture` and reports them against the goal, with the CPU time per run
// and the one-minute load average before and after.
void measure(const char* name, int rounds, double goal_ms, const std::function<void()>& capture) {
    const std::string load_before = load_average();
    std::vector<double> samples;
    const double cpu_start = process_cpu_ms();
    for (int i = 0; i < rounds; ++i) samples.push_back(time_ms(capture));
    const double cpu_each = (process_cpu_ms() - cpu_start) / rounds;
    double p95 = percentile(samples, 0.95);
    std::printf("%-40s p50 %8.2f ms  p95 %8.2f ms  (n=%zu, goal p95 < %.0f ms: %s); CPU %.2f ms each; load %s -> %s\n",
                name, percentile(samples, 0.5), p95, samples.size(), goal_ms, p95 < goal_ms ? "met" : "MISSED", cpu_each,
                load_before.c_str(), load_average().c_str());
}

std::string article_words(size_t bytes) {
    const auto& words = vault_words();
    std::string out;
    for (size_t i = 0; out.size() < bytes; ++i) out += words[i % words.size()] + (i % 17 == 16 ? ".\n" : " ");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 10000;
    int rounds = 100;
    bool reuse = false;
    fs::path work = fs::temp_directory_path() / "halvo-capture-bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--notes")) count = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--reuse")) reuse = std::strcmp(argv[i + 1], "0") != 0;
    }
    const fs::path vault = work / "vault";
    reuse = reuse && fs::exists(work / "index.db") && fs::exists(vault);
    if (!reuse) {
        fs::remove_all(work);
        generate_vault(vault, count, VaultStyle::Managed, 42);
    }
    auto opened = open_database(work / "index.db", 64);
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
        return 1;
    }
    HalvoConfig config;
    config.notesDir = vault.string();
    auto app = std::make_shared<AppHandle>(std::make_shared<NullEmitter>(), std::make_shared<TaskPool>(4));
    auto state = std::make_shared<AppState>(work / ".halvo.json", work, DbConnection(opened->release()), config);
    app->states().manage(state);
    std::vector<PageToEmbed> to_embed;
    double sync_ms = time_ms([&] {
        (void)state->with_db([&](sqlite3& db) { return sync_vault(resolve_vault_sync_context(vault, config), db, to_embed); });
    });
    std::printf("vault: %zu notes, %s %.0f ms\n", count, reuse ? "sync of the kept vault" : "cold sync", sync_ms);

    httplib::Server pages;
    // Titles of this run's own, so a kept vault does not run out of free file names for them.
    const std::string run_tag = std::to_string(::getpid());
    const std::string article = "<html><head><title>Bench article " + run_tag + "</title></head><body><article>" + article_words(20000) +
                                "</article></body></html>";
    pages.Get("/article", [&](const httplib::Request&, httplib::Response& res) { res.set_content(article, "text/html"); });
    int pages_port = pages.bind_to_any_port("127.0.0.1");
    std::thread pages_thread([&] { pages.listen_after_bind(); });
    ::setenv("HALVO_FETCH_ALLOW_HOSTS", ("127.0.0.1:" + std::to_string(pages_port)).c_str(), 1);

    const std::string token(64, '7');
    CaptureBridgeOptions options;
    options.port = 0;
    auto bridge = CaptureBridge::bind(app, token, options);
    if (!bridge.ok()) {
        std::fprintf(stderr, "%s\n", bridge.error().message().c_str());
        return 1;
    }
    std::thread bridge_thread([&] { (*bridge)->serve(); });
    httplib::Client client("127.0.0.1", (*bridge)->port());
    httplib::Headers auth = {{"Authorization", "Bearer " + token}};

    auto post = [&](const nlohmann::json& body) {
        auto answer = client.Post("/capture", auth, body.dump(), "application/json");
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "capture failed: %s\n", answer ? answer->body.c_str() : "no answer");
            std::exit(1);
        }
    };
    const std::string content = article_words(20000);
    int round = 0;
    measure("POST /capture, 20 KB content", rounds, 50, [&] {
        post({{"title", "Bench capture " + run_tag + " " + std::to_string(round++)}, {"content", content}, {"url", "https://example.com/a"}, {"open", false}});
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(pages_port) + "/article";
    measure("POST /capture, url only (loopback page)", rounds, 100, [&] { post({{"url", url}, {"open", false}}); });

    (*bridge)->stop();
    bridge_thread.join();
    pages.stop();
    pages_thread.join();
    app->tasks().wait_idle();
    return 0;
}
