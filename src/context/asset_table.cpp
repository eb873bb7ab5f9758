/*
 * Serves the embedded UI files and the CSP hashes of their scripts out of the generated tables. A
 * lookup gives the key its leading slash, bisects the sorted asset table and unpacks that one
 * entry from the shared blob into a fresh string. Nothing is cached, so asking for the same key
 * again decompresses again.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

#include "context/asset_table_data.h"

namespace halvo {

namespace {

std::string with_leading_slash(std::string_view key) {
    if (!key.empty() && key.front() == '/') return std::string(key);
    return "/" + std::string(key);
}

const embedded::StoredAsset* find_stored(std::string_view key) {
    const auto* begin = embedded::k_stored_assets;
    const auto* end = begin + embedded::k_stored_asset_count;
    // lower_bound gives the first entry not less than the key, which may be the end or a different
    // key, so both are ruled out before the entry is returned.
    const auto* it = std::lower_bound(begin, end, key, [](const embedded::StoredAsset& a, std::string_view k) { return a.key < k; });
    if (it == end || it->key != key) return nullptr;
    return it;
}

std::optional<std::string> decompress(const embedded::StoredAsset& asset) {
    std::string out(asset.size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written; a stream
    // that yields fewer than recorded is refused, not returned with zero padding.
    size_t size = out.size();
    auto result = BrotliDecoderDecompress(asset.stored_size, embedded::k_asset_blob + asset.offset, &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> get_asset(std::string_view key) {
    std::string full = with_leading_slash(key);
    const auto* asset = find_stored(full);
    if (!asset) return std::nullopt;
    return decompress(*asset);
}

std::vector<std::string> list_asset_keys() {
    std::vector<std::string> keys;
    for (size_t i = 0; i < embedded::k_stored_asset_count; ++i) keys.emplace_back(embedded::k_stored_assets[i].key);
    return keys;
}

std::vector<std::string> script_hashes_for_page(std::string_view page_key) {
    std::vector<std::string> hashes;
    for (size_t i = 0; i < embedded::k_global_script_hash_count; ++i) hashes.emplace_back(embedded::k_global_script_hashes[i]);
    std::string full = with_leading_slash(page_key);
    for (size_t i = 0; i < embedded::k_page_script_hash_count; ++i) {
        const auto& page = embedded::k_page_script_hashes[i];
        if (page.key != full) continue;
        for (size_t j = 0; j < page.count; ++j) hashes.emplace_back(page.hashes[j]);
    }
    return hashes;
}

}  // namespace halvo
