// The public ACP agent registry: one fetch of its document, and a copy kept in the application
// data folder ("acp/registry-cache.json") that serves for a day and whenever a fetch fails.
//
// Thread safety: no shared state; any thread may call, and two loads may run at once (both
// may fetch, and each replaces the cache file atomically).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acp_registry/registry_records.h"
#include "core/result.h"
#include "core/time_parse.h"
#include "http/http_client.h"

namespace halvo {

// The registry's address built into the program; "HALVO_ACP_REGISTRY_URL" replaces it (tests
// point it at a server on 127.0.0.1).
extern const std::string_view k_acp_registry_url;
std::string acp_registry_url();

// Client settings for everything fetched for ACP agents (the registry and agent archives): https
// on every hop, time limits on connecting and on stalls. "HALVO_ACP_CA_FILE" names a CA bundle
// trusted in place of the system's, for tests that serve a certificate of their own;
// certificates are checked either way.
HttpClientOptions acp_http_client_options();
// How long a transfer may go without a byte before it is given up.
constexpr std::chrono::seconds k_acp_stall_timeout{30};

constexpr std::chrono::seconds k_registry_cache_max_age{86400};

// {data_dir}/acp/registry-cache.json
std::filesystem::path registry_cache_path(const std::filesystem::path& app_data_dir);

// The cache, none when the file's status cannot be read (usually: it does not exist).
// Errors: "reading registry cache at {path}" (unreadable, or not UTF-8), "parsing registry cache
// at {path}" (not a valid cache), each with its cause below.
Result<std::optional<RegistryCache>> read_registry_cache(const std::filesystem::path& app_data_dir);

// The registry for the caller: without `refresh`, a cache younger than a day (a stamp in the
// future counts as young) is answered without a request; otherwise the document is fetched and
// the new cache written and answered. A failed fetch falls back to the cache of any age; with no
// cache file it fails with the fetch's error: "fetching ACP registry" (not sent or no answer),
// "ACP registry returned an error status" (any status other than 2xx), "decoding ACP registry
// response" (not a valid document, or larger than the cap). When the cache cannot be read the
// read error wins. After a successful fetch: the error of creating the folder (the system's
// text) or of write_atomic. Blocks the caller while it fetches.
Result<RegistryCache> load_acp_registry(const std::filesystem::path& app_data_dir, bool refresh);

}  // namespace halvo
