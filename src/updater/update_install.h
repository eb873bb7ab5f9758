// Installing an update package: a .tar.gz of what `make install` puts under the prefix
// ("bin/halvo", "lib/halvo/vec0.so", ...).
//
// Installing has two steps so that a failure changes nothing: `stage` writes every file of the
// package beside the file it replaces (same folder, so the same file system) under a hidden
// name; `commit` then renames each one over its old file, or puts every file back when one
// rename fails. Entries that could reach outside the prefix or are not plain files or folders
// (absolute names, "..", links, devices) refuse the whole package.
//
// Threads: one object on one thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace halvo {

class StagedUpdate {
public:
    // Errors: the system's text for a file or folder that cannot be written ("Permission denied
    // (os error 13)"), "invalid update package: {why}", "update package entry {name} is not
    // allowed". Nothing is left behind on failure.
    static Result<StagedUpdate> stage(std::string_view tar_gz, const std::filesystem::path& prefix);

    StagedUpdate(StagedUpdate&& other) noexcept;
    StagedUpdate& operator=(StagedUpdate&&) = delete;
    StagedUpdate(const StagedUpdate&) = delete;
    ~StagedUpdate();  // removes staged files that were not committed

    // Renames every staged file over its target. Error: the system's text of the first rename
    // that fails; the files renamed before it are put back, so the prefix is as it was.
    Result<void> commit();

    // (staged file, target) pairs, in package order.
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& files() const { return m_files; }

private:
    StagedUpdate() = default;
    void discard();

    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> m_files;
    std::vector<std::filesystem::path> m_created_dirs;  // folders made for new files, outermost first
};

}  // namespace halvo
