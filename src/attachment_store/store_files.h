// File access of the attachment store that never follows a symbolic link: the store folder is
// reached from the vault one component at a time (openat, O_NOFOLLOW), and only regular files of
// bounded size are read. A vault can arrive from elsewhere; a link planted in it must not make the
// store read or write outside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

// The most the store reads of one of its JSON or text files.
constexpr size_t k_store_file_limit = 64u * 1024 * 1024;

// The folder "<vault>/_halvo/attachments" opened as a directory, neither "_halvo" nor
// "attachments" a link. Error: the system's text ("No such file or directory", "Too many levels
// of symbolic links", "Not a directory").
Result<UniqueFd> open_store_folder(const std::filesystem::path& vault);

// The whole of the regular file `name` in `folder`, not following a link at `name`, at most
// `limit` bytes. Errors: the system's text; "not a regular file"; "larger than {limit} bytes".
// A FIFO or device is refused without blocking.
Result<std::string> read_file_in_folder(int folder, const std::string& name, size_t limit);

// The same for a path, not following a link at its last component.
Result<std::string> read_file_no_follow(const std::filesystem::path& path, size_t limit);

// Removes `name` from `folder` (a link is removed, never its target). Failures are ignored.
void remove_file_in_folder(int folder, const std::string& name);

}  // namespace halvo
