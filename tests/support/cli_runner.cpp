/*
 * Starts the built command-line program with fork and exec, its two output streams sent to
 * numbered files in the scratch folder, then reads both back once the child has ended.
 */
#include "support/cli_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "support/test_support.h"

namespace halvo::testing {

namespace fs = std::filesystem;

fs::path halvo_cli_path() {
    const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
    return fs::path(binary_dir ? binary_dir : ".") / "bin" / "halvo-cli";
}

CliRun run_halvo_cli(const fs::path& scratch, const fs::path& data_dir, const std::string& command,
                     const std::string& payload) {
    // Each run in this process takes its own number, even across threads, so runs sharing a
    // scratch folder keep separate files: the first writes cli-out1 and cli-err1.
    static std::atomic<int> counter{0};
    const int n = ++counter;
    const fs::path out_path = scratch / ("cli-out" + std::to_string(n));
    const fs::path err_path = scratch / ("cli-err" + std::to_string(n));
    std::vector<std::string> args = {halvo_cli_path().string(), "--data-dir", data_dir.string(), command};
    if (!payload.empty()) args.push_back(payload);
    // These pointers refer to the strings in `args`, which must stay unchanged until execv; the
    // closing null ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("HALVO_DEV_LOG", "0", 1);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails; the caller then sees status 127.
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    CliRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

}  // namespace halvo::testing
