/*
 * Runs the fetch script in a shell, reads the folder it prints, and lists the Markdown files below
 * that folder; a corpus that cannot be had comes back as a reason with no files.
 */
#include "support/test_corpus.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo::testing {

namespace fs = std::filesystem;

MarkdownCorpus docker_doc_corpus() {
    const std::string command = "bash '" + (source_dir() / "scripts/fetch-test-corpus.sh").string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {{}, "cannot run the fetch script"};
    std::string out;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the script and gives a wait status, not an exit code, hence the macros
    // below. Only exit code 3 is a quiet skip.
    const int status = ::pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return {{}, "docker-doc cannot be downloaded here"};
    if (status != 0) {
        // A broken script fails the test rather than passing for a corpus that cannot be had.
        ADD_FAILURE() << "fetch-test-corpus.sh failed";
        return {{}, "fetch-test-corpus.sh failed"};
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    MarkdownCorpus corpus;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.is_regular_file() && entry.path().extension() == ".md") corpus.files.push_back(entry.path());
    // Directory iteration has no specified order, so sorting keeps runs comparable.
    std::sort(corpus.files.begin(), corpus.files.end());
    return corpus;
}

}  // namespace halvo::testing
