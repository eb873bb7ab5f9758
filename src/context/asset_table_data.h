// The generated half of the embedded asset table (written by the build tool embed_assets into
// the build tree). Only asset_table.cpp reads these; everyone else goes through asset_table.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvo::embedded {

struct StoredAsset {
    std::string_view key;  // "/index.html"
    uint32_t offset;       // into k_asset_blob
    uint32_t stored_size;  // Brotli stream length
    uint32_t size;         // decompressed length
};

struct PageScriptHashes {
    std::string_view key;
    const std::string_view* hashes;
    size_t count;
};

// Sorted by key (byte order), so lookups can bisect.
extern const StoredAsset k_stored_assets[];
extern const size_t k_stored_asset_count;
extern const unsigned char* const k_asset_blob;

extern const std::string_view k_global_script_hashes[];
extern const size_t k_global_script_hash_count;
extern const PageScriptHashes k_page_script_hashes[];
extern const size_t k_page_script_hash_count;

}  // namespace halvo::embedded
