// What the command benchmarks share: timing, percentiles, and commands run through a command
// table on one application state, as the window's calls are.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "config/halvo_config.h"
#include "index/open_database.h"
#include "state/emitter.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "timing.h"

namespace halvo::bench {

// Prints one line: the name, p50 and p95 of `samples` (not empty), and their number.
inline void report_latency(const char* name, const std::vector<double>& samples) {
    std::printf("%-44s p50 %8.2f ms  p95 %8.2f ms  (n=%zu)\n", name, percentile(samples, 0.5), percentile(samples, 0.95),
                samples.size());
}

struct CommandBench {
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<AppState> state;
    CommandTable table;

    // Opens <work>/index.db and the application state on `config`; a failure ends the benchmark.
    void open(const std::filesystem::path& work, const HalvoConfig& config) {
        auto opened = open_database(work / "index.db", 64);
        if (!opened.ok()) {
            std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
            std::exit(1);
        }
        app = std::make_shared<AppHandle>(std::make_shared<NullEmitter>(), std::make_shared<TaskPool>(2));
        state = std::make_shared<AppState>(work / ".halvo.json", work, DbConnection(opened->release()), config);
        app->states().manage(state);
    }

    // open() on the vault folder `vault`, every other setting at its default.
    void open_vault(const std::filesystem::path& work, const std::filesystem::path& vault) {
        HalvoConfig config;
        config.notesDir = vault.string();
        open(work, config);
    }

    // Runs one command to its answer; a rejected call ends the benchmark with its text.
    std::string call(const std::string& command, const std::string& payload) {
        std::string out;
        bool ok = false;
        Invocation invocation{command, Payload::json(payload), Reply([&](Answer answer) {
                                  ok = answer.kind == Answer::Kind::Resolve;
                                  out = std::move(answer.text);
                              }),
                              app};
        if (!app_invoke_handler(table, std::move(invocation))) {
            std::fprintf(stderr, "%s: no such command in this benchmark's table\n", command.c_str());
            std::exit(1);
        }
        app->tasks().wait_idle();
        if (!ok) {
            std::fprintf(stderr, "%s failed: %s\n", command.c_str(), out.c_str());
            std::exit(1);
        }
        return out;
    }
};

}  // namespace halvo::bench
