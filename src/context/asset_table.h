// The embedded UI: every file of ui/ stored Brotli-compressed in the program, with the CSP hashes
// of the scripts. Immutable; every function may be called from any thread at once, and each call
// decompresses into its own buffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// The file's bytes (pages in their build-rewritten form), or nullopt when the table has no such
// key. A key without a leading "/" gets one.
std::optional<std::string> get_asset(std::string_view key);

// Every key of the table, in byte order.
std::vector<std::string> list_asset_keys();

// The hashes of every ".js" asset, then those of the page's own inline scripts (only the global
// ones for a key that is not a page). Each is a CSP source "'sha256-...'".
std::vector<std::string> script_hashes_for_page(std::string_view page_key);

}  // namespace halvo
