// ACP agents: the agent list of a 200-agent registry (half npx) from a fresh cache, and the
// install of a 100 MB archive from a local HTTPS server with the peak memory it adds.
//
//   acp_bench [--work DIR] [--archive-mb N]
// Goals: the list under 100 ms; the install's peak resident memory growth under 32 MiB.
// Run from a Release build. The work folder is emptied first.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "acp_installer/agent_list.h"
#include "acp_installer/install_manifest.h"
#include "acp_installer/managed_install.h"
#include "acp_registry/acp_registry.h"
#include "core/time_format.h"
#include "http/local_https_server.h"
#include "../support/timing.h"

namespace {

using namespace halvo;
namespace fs = std::filesystem;
using halvo::bench::Clock;
using halvo::bench::ms_since;

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char* key) {
    // Each line of this file reads like "VmRSS:", a tab, padding, the number, then "kB". The
    // callers pass the key with its colon, so skipping the key's length plus one lands just past
    // the tab; strtol then skips the padding and stops at the unit.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    // Reached when the file cannot be opened or has no such line.
    return -1;
}

// Writing 5 to clear_refs makes Linux lower this process's VmHWM to its present resident size, so
// a later VmHWM reading covers only what follows. The temporary stream closes, and so flushes, at
// the end of the statement.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes the two files the agent list is built from: the registry cache and the record of managed
// installs. The cache is stamped with the present time so that it counts as fresh. Even-numbered
// agents are npx packages, odd ones are binaries for this platform.
void write_registry_cache(const fs::path& data, int agents) {
    RegistryCache cache{.version = "bench", .fetchedAt = format_rfc3339(std::chrono::system_clock::now()), .agents = {}};
    std::vector<ManagedInstallRecord> records;
    for (int i = 0; i < agents; ++i) {
        RegistryAgent agent{.id = "agent-" + std::to_string(i), .name = "Agent " + std::to_string(i), .version = "1.0.0",
                            .description = "A benchmark agent with a description of ordinary length.",
                            .repository = {}, .website = {}, .icon = {}, .distribution = {}};
        if (i % 2 == 0) {
            agent.distribution.npx = PackageDistribution{.package = "@bench/agent-" + std::to_string(i), .args = {"--acp"}, .env = {}};
        } else {
            agent.distribution.binary = std::map<std::string, BinaryDistribution>{
                {std::string(k_platform_key), {.archive = "https://h/a.tgz", .cmd = "bin/agent", .args = {}, .env = {}}}};
        }
        // Marks the first two of every four agents as installed: 0, 1, 4, 5 and so on. With 200
        // agents that gives 100 records, 50 npx and 50 binary, all at 0.9.0 while the registry
        // offers 1.0.0. Both kinds name the stub that bench_list has already put in the data
        // folder, so the executable path exists.
        if (i % 4 < 2)
            records.push_back({.agentId = agent.id, .name = agent.name, .version = "0.9.0",
                               .distribution = i % 2 == 0 ? "npx" : "binary", .command = (data / "npx").string(), .args = {},
                               .env = {}, .executablePath = (data / "npx").string(), .installedAt = cache.fetchedAt,
                               .validatedAt = std::nullopt});
        // The move comes last because the record above still reads the agent's id and name.
        cache.agents.push_back(std::move(agent));
    }
    fs::create_directories(data / "acp");
    std::ofstream(registry_cache_path(data)) << registry_cache_to_text(cache);
    (void)write_managed_installs(data, records);
}

// Times 20 loads of the same 200-agent list. The stub and the cache are written before the clock
// starts, so a sample holds only the load itself.
void bench_list(const fs::path& work) {
    const fs::path data = work / "list";
    fs::create_directories(data);
    std::ofstream(data / "npx") << "#!/bin/sh\n";
    ::chmod((data / "npx").c_str(), 0755);
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", data.c_str(), 1);  // npx is found at once, without asking a shell
    write_registry_cache(data, 200);
    std::vector<double> samples;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        auto list = load_acp_agent_list(data, false);
        samples.push_back(ms_since(start));
        // A wrong count ends the run too, so a list that came back short cannot pass as a fast
        // one.
        if (!list.ok() || list->agents.size() != 200) {
            std::fprintf(stderr, "list failed\n");
            std::exit(1);
        }
    }
    ::setenv("PATH", saved_path.c_str(), 1);
    // Sorting puts the median at index 10 of 20, the upper of the two middle samples, and the
    // worst at the back. The goal is judged on the worst.
    std::sort(samples.begin(), samples.end());
    std::printf("agent list, 200 agents (half npx), fresh cache: median %.2f ms, worst %.2f ms (goal < 100 ms) %s\n",
                samples[samples.size() / 2], samples.back(), samples.back() < 100 ? "PASS" : "FAIL");
}

// Builds an archive, serves it with a one-agent registry from this same process, and runs the real
// install against it. Since server and installer share the process, the server's own memory counts
// towards the measured growth.
void bench_install(const fs::path& work, int archive_mb) {
    const fs::path data = work / "install";
    const fs::path source = work / "archive-src";
    fs::create_directories(source / "bin");
    fs::create_directories(data);
    // Random bytes barely compress, so the archive stays about as large as its payload. The tar
    // holds "bin" at its top level, which makes the registry entry's "bin/agent" resolve after
    // unpacking.
    const std::string make = "PATH=/usr/bin:/bin && head -c " + std::to_string(archive_mb) + "M /dev/urandom > '" + (source / "bin" / "payload").string() +
                             "' && printf '#!/bin/sh\\n' > '" + (source / "bin" / "agent").string() + "' && cd '" +
                             source.string() + "' && tar czf '" + (work / "agent.tar.gz").string() + "' bin";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the archive\n");
        std::exit(1);
    }
    const fs::path archive = work / "agent.tar.gz";
    const uint64_t size = fs::file_size(archive);

    halvo::testing::LocalHttpsServer server;
    server.server().Get("/agent.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
        // httplib calls this again with a new offset until the whole size is sent. Each call reads
        // at most 256 KiB from disk, so the archive is never held whole in memory, which would
        // swamp the figure being measured.
        res.set_content_provider(size, "application/gzip", [archive](size_t offset, size_t length, httplib::DataSink& sink) {
            std::ifstream in(archive, std::ios::binary);
            in.seekg(std::streamoff(offset));
            std::vector<char> buffer(std::min<size_t>(length, 256 * 1024));
            in.read(buffer.data(), std::streamsize(buffer.size()));
            sink.write(buffer.data(), size_t(in.gcount()));
            return true;
        });
    });
    server.server().Get("/registry.json", [&](const httplib::Request&, httplib::Response& res) {
        // The entry is keyed by this build's platform, so the installer finds a binary for the
        // machine it runs on.
        nlohmann::json binary = {{std::string(k_platform_key), {{"archive", server.url("/agent.tar.gz")}, {"cmd", "bin/agent"}}}};
        res.set_content(nlohmann::json{{"version", "b"},
                                       {"agents", {{{"id", "big"}, {"name", "Big"}, {"version", "1"}, {"description", "d"},
                                                    {"distribution", {{"binary", binary}}}}}}}
                            .dump(),
                        "application/json");
    });
    ::setenv("HALVO_ACP_REGISTRY_URL", server.url("/registry.json").c_str(), 1);
    ::setenv("HALVO_ACP_CA_FILE", halvo::testing::LocalHttpsServer::ca_file().c_str(), 1);

    // The order matters: take the resident size, reset the peak to about that level, install, then
    // read the peak. Without the reset, an earlier high point of the process would count as the
    // install's.
    const long before = status_kib("VmRSS:");
    reset_peak();
    const auto start = Clock::now();
    auto record = run_managed_acp_install(data, "big", {});
    const double elapsed = ms_since(start);
    const long peak = status_kib("VmHWM:");
    if (!record.ok()) {
        std::fprintf(stderr, "install failed: %s\n", record.error().to_string().c_str());
        std::exit(1);
    }
    // KiB to MiB: a peak 20480 KiB above the start is a growth of 20.0 MiB.
    const double growth_mib = double(peak - before) / 1024.0;
    std::printf("install of a %.1f MB tar.gz (%d MiB unpacked): %.0f ms, peak memory growth %.1f MiB (goal < 32 MiB) %s\n",
                double(size) / 1e6, archive_mb, elapsed, growth_mib, growth_mib < 32 ? "PASS" : "FAIL");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = fs::temp_directory_path() / "halvo-acp-bench";
    int archive_mb = 100;
    // Flags are read in pairs with their values, so a last flag without a value is ignored, as is
    // an unknown pair.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--work") == 0) work = argv[i + 1];
        if (std::strcmp(argv[i], "--archive-mb") == 0) archive_mb = std::atoi(argv[i + 1]);
    }
    fs::remove_all(work);
    fs::create_directories(work);
    bench_list(work);
    bench_install(work, archive_mb);
    // The work folder, including one given with --work, is deleted at the end as well. A benchmark
    // that fails exits earlier and leaves its files in place.
    fs::remove_all(work);
    return 0;
}
