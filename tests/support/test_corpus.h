// The docker-doc Markdown corpus (scripts/fetch-test-corpus.sh) for tests that need real text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvo::testing {

struct MarkdownCorpus {
    std::vector<std::filesystem::path> files;  // every .md file, sorted
    std::string skip_reason;                   // set when the corpus cannot be had here
};

// The corpus, fetched once a machine; a failing fetch script also fails the running test.
MarkdownCorpus docker_doc_corpus();

}  // namespace halvo::testing
