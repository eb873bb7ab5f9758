// Unpacking a downloaded agent archive into its install folder.
//
// Whatever the archive says, nothing is written outside the install folder: names that are
// absolute or climb out, links that point out (also by way of other links of the archive, made
// before or after them), and paths through links are refused; ".." in a name is resolved as
// text, never through a link; hard links only join files inside; devices, FIFOs and sockets are
// refused; owners are not restored; modes become 0755 (any execute bit) or 0644, folders 0755.
// Unpacking stops at the first problem; what was written before it stays (the caller unpacks
// into a folder of its own).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace halvo {

struct ExtractLimits {
    // Bytes unpacked in all, against archives that expand without end.
    uint64_t max_total_bytes = uint64_t(4) << 30;
};

// Errors: the system's text when the file cannot be opened; "opening ZIP archive" (not a ZIP,
// or damaged); "extracting ZIP archive into {folder}" with the cause below it ("Invalid file
// path", "Invalid symlink target path", "Invalid UTF-8 as symlink target", "Symlink is not
// inherently safe", the cap, a read or write error).
Result<void> extract_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                 const ExtractLimits& limits = {});

// Errors: the system's text when the file cannot be opened; otherwise "extracting tar.gz archive
// into {folder}", "extracting tar archive into {folder}" or "extracting tar.bz2 archive into
// {folder}" with the cause below it.
Result<void> extract_tar_gz_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                    const ExtractLimits& limits = {});
Result<void> extract_tar_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                 const ExtractLimits& limits = {});
Result<void> extract_tar_bz2_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                     const ExtractLimits& limits = {});

// Copies a downloaded single-file agent to `relative` inside `folder` (parents created), mode
// 0755. Error: "installing downloaded ACP binary into {command path}" with the cause below it.
Result<void> install_downloaded_binary(const std::filesystem::path& download, const std::filesystem::path& folder,
                                       const std::filesystem::path& relative, const ExtractLimits& limits = {});

}  // namespace halvo
