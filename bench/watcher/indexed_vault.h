// What the watcher benchmarks share: their command line, and a generated vault whose index is
// brought in step by a full synchronisation before the timings start.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/halvo_config.h"
#include "index/open_database.h"
#include "sync/vault_sync.h"
#include "sync/vault_sync_context.h"
#include "../support/timing.h"

namespace halvo::bench {

struct VaultBenchOptions {
    size_t notes = 10000;
    std::filesystem::path work;
    uint32_t seed = 7;
    int rounds = 0;
    bool keep = false;
};

// Reads --notes N, --work DIR, --seed S, --rounds R and --keep over `options`; a benchmark's own
// flag with a value goes to `other`.
inline VaultBenchOptions parse_vault_bench_options(
    int argc, char** argv, VaultBenchOptions options,
    const std::function<void(std::string_view flag, std::string_view value)>& other = {}) {
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--keep") {
            options.keep = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (flag == "--notes") options.notes = std::stoul(value);
        else if (flag == "--work") options.work = value;
        else if (flag == "--seed") options.seed = uint32_t(std::stoul(value));
        else if (flag == "--rounds") options.rounds = std::stoi(value);
        else if (other) other(flag, value);
    }
    return options;
}

struct IndexedVault {
    Database database;
    HalvoConfig config;
    double first_sync_ms = 0;  // 0 when the index of an earlier run was kept
};

// Opens <work>/index.db for the vault at <work>/vault and, unless `reuse`, brings it in step with a
// full synchronisation. A failure ends the benchmark.
inline IndexedVault open_indexed_vault(const std::filesystem::path& work, bool reuse) {
    const std::filesystem::path vault = work / "vault";
    auto opened = open_database(work / "index.db", 64);
    if (!opened.ok()) {
        std::fprintf(stderr, "opening the index: %s\n", opened.error().to_string().c_str());
        std::exit(1);
    }
    IndexedVault indexed{std::move(opened).release_value(), HalvoConfig{}};
    indexed.config.notesDir = vault.string();
    indexed.config.dbPath = (work / "index.db").string();
    if (!reuse) {
        const VaultSyncContext context = resolve_vault_sync_context(vault, indexed.config);
        std::vector<PageToEmbed> ignored;
        const auto started = Clock::now();
        auto first = sync_vault(context, *indexed.database.handle(), ignored);
        if (!first.ok()) {
            std::fprintf(stderr, "first sync: %s\n", first.error().to_string().c_str());
            std::exit(1);
        }
        indexed.first_sync_ms = ms_since(started);
    }
    return indexed;
}

}  // namespace halvo::bench
