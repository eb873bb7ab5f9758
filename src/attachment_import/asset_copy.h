// Hashing an imported file and placing its copy in the vault's "assets" folder.
//
// The copy is made into a temporary file in "assets" while it is hashed, so the stored bytes are
// exactly the bytes the hash names, even when the source changes meanwhile. It then takes its
// dated name without ever replacing a file: a name that is taken (by anything, a dangling link
// included) moves on to the next. An "assets" folder that leads out of the vault is refused.
//
// Only regular files are read (links followed); a FIFO or device is refused at once instead of
// blocking. Any thread; concurrent copies never share a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

// The file's SHA-256 (64 lowercase hex digits), read in blocks of 65536 bytes. Errors:
// "opening {path}" over the system's text or "not a regular file"; "reading {path}" over the
// system's text.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// The stored copy: its absolute path and "assets/{name}".
struct AssetCopy {
    std::filesystem::path absolute;
    std::string relative;
};

// A copy of a source file in a temporary file of "assets", with the hash and size of exactly the
// bytes copied. Removed when it goes away unless `place` gave it its name.
class PendingAssetCopy {
public:
    PendingAssetCopy(PendingAssetCopy&&) noexcept;
    PendingAssetCopy& operator=(PendingAssetCopy&&) noexcept;
    ~PendingAssetCopy();

    const std::string& file_hash() const { return m_hash; }
    uint64_t size() const { return m_size; }

    // Gives the copy its name: "{local date}_{sanitised name of source_name}", else the first free
    // one with "-{n}" before its extension, n from 1; a name too long for a file name has its stem
    // cut and keeps its extension (shorten_file_name). The record keeps the source's own name.
    // Errors: "copying {source} to {target}" over the system's text.
    Result<AssetCopy> place(const std::filesystem::path& source);

private:
    friend Result<PendingAssetCopy> copy_to_assets(const std::filesystem::path&, const std::filesystem::path&);
    PendingAssetCopy() = default;

    UniqueFd m_assets;  // the assets folder
    std::filesystem::path m_assets_path;
    std::string m_temp_name;  // empty once placed
    std::string m_hash;
    uint64_t m_size = 0;
};

// Creates "<vault>/assets" (with parents) when needed and copies `source` into a temporary file
// there while hashing it. Errors: "creating assets dir" over the system's text or over "{assets}
// leads outside the vault"; "opening {source}" (as hash_file_sha256); "copying {source} to
// {assets}" over the system's text.
Result<PendingAssetCopy> copy_to_assets(const std::filesystem::path& source, const std::filesystem::path& vault);

// copy_to_assets, then place: the copy's absolute and relative path.
Result<AssetCopy> attachment_asset_path(const std::filesystem::path& source, const std::filesystem::path& vault);

// Test seam: when set, called with the source after an import hashed it and before it is copied,
// so a test can change the file in that window.
void set_import_copy_hook(std::function<void(const std::filesystem::path& source)> hook);
// Calls the hook when one is set.
void run_import_copy_hook(const std::filesystem::path& source);

}  // namespace halvo
