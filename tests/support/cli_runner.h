// Running the built halvo-cli as a page's stand-in: one command against a data folder, with its
// standard output and error kept apart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvo::testing {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// bin/halvo-cli of the build (HALVO_BINARY_DIR, set by CTest).
std::filesystem::path halvo_cli_path();

// Runs `halvo-cli --data-dir {data_dir} {command} [{payload}]` (fork + exec, no shell) with the
// diagnostic log off and waits for it. `scratch` holds the captured output files.
CliRun run_halvo_cli(const std::filesystem::path& scratch, const std::filesystem::path& data_dir,
                     const std::string& command, const std::string& payload = "");

}  // namespace halvo::testing
