// Archives for the installer's tests: built entry by entry with libarchive and libzip, so that a
// test can say exactly what a hostile archive holds, and a hash of a folder tree to show that
// nothing outside the install folder changed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvo::testing {

struct ArchiveEntry {
    enum class Kind { File, Folder, Symlink, HardLink, Fifo };
    Kind kind = Kind::File;
    std::string name;
    std::string content;  // file bytes, or the link's target
    unsigned mode = 0644;
};

enum class TarCompression { None, Gzip, Bzip2 };

void write_tar(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
               TarCompression compression = TarCompression::Gzip);
// Symbolic links are stored as Unix entries whose content is the target; a mode of 0 stores no
// Unix attributes at all.
void write_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// SHA-256 over every path (links not followed), its type, mode, content and a file's link count
// below `root`.
std::string tree_hash(const std::filesystem::path& root);

}  // namespace halvo::testing
