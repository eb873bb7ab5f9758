/*
 * Loads the agent registry from a JSON cache file or over https, and keeps that file current.
 * load_acp_registry decides: a fresh cache is answered at once if the caller allows it, otherwise
 * the document is fetched, stamped with the current time, written back and returned. When the
 * fetch fails, the cache is used whatever its age. Between calls the only state is the file.
 */
#include "acp_registry/acp_registry.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/read_file.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "core/write_atomic.h"

namespace halvo {

namespace fs = std::filesystem;

const std::string_view k_acp_registry_url = "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json";

namespace {

// Far above any real registry; a larger answer is refused rather than held in memory.
constexpr size_t k_max_registry_bytes = size_t(16) << 20;

// Collects the body in memory chunk by chunk, then checks the outcome in a set order, so that one
// cause is reported when several apply.
Result<RegistryResponse> fetch_registry() {
    HttpClientOptions options = acp_http_client_options();
    options.user_agent.clear();  // the request carries no headers of our own
    HttpClient client(options);
    HttpRequest request;
    request.url = acp_registry_url();
    HttpStreamOptions stream_options;
    stream_options.stall_timeout = k_acp_stall_timeout;
    std::string body;
    bool too_large = false;
    auto streamed = client.stream(request, [&](std::string_view chunk) {
        // Checked before appending, so body never exceeds the cap; a document of exactly the cap
        // is accepted. Returning false stops the transfer.
        if (body.size() + chunk.size() > k_max_registry_bytes) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    }, stream_options);
    if (!streamed.ok()) return std::move(streamed).release_error().context("fetching ACP registry");
    // Redirects are followed, so a 3xx that reaches us has no usable target: not a document.
    if (!streamed->success())
        return Error(fmt::format("status {}", streamed->status)).context("ACP registry returned an error status");
    // Comes before the cancelled test, so a transfer stopped by the callback is reported as too
    // large and not merely as stopped.
    if (too_large)
        return Error(fmt::format("larger than {} bytes", k_max_registry_bytes)).context("decoding ACP registry response");
    if (streamed->cancelled) return Error("transfer stopped").context("fetching ACP registry");
    return registry_response_from_text(body).context("decoding ACP registry response");
}

// A stamp that cannot be parsed counts as stale, which leads to a new fetch instead of an error.
// At exactly 86400 seconds the cache is no longer fresh, as the comparison is strict.
bool is_fresh(const RegistryCache& cache) {
    auto fetched = parse_rfc3339(cache.fetchedAt);
    if (!fetched) return false;
    // fetched > now - max age, the same as an age below it, without overflow at the clamped ends.
    return *fetched > std::chrono::system_clock::now() - k_registry_cache_max_age;
}

Result<RegistryCache> store_cache(const fs::path& app_data_dir, RegistryResponse document) {
    RegistryCache cache{.version = std::move(document.version),
                        .fetchedAt = format_rfc3339(std::chrono::system_clock::now()),
                        .agents = std::move(document.agents)};
    const fs::path path = registry_cache_path(app_data_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message());
    TRY(write_atomic(path, registry_cache_to_text(cache)));
    return cache;
}

}  // namespace

std::string acp_registry_url() {
    return nonempty_environment_value("HALVO_ACP_REGISTRY_URL").value_or(std::string(k_acp_registry_url));
}

HttpClientOptions acp_http_client_options() {
    HttpClientOptions options;
    options.https_only = true;
    options.connect_timeout = std::chrono::seconds(15);
    if (auto ca = nonempty_environment_value("HALVO_ACP_CA_FILE")) options.ca_file = *ca;
    return options;
}

fs::path registry_cache_path(const fs::path& app_data_dir) { return app_data_dir / "acp" / "registry-cache.json"; }

Result<std::optional<RegistryCache>> read_registry_cache(const fs::path& app_data_dir) {
    const fs::path path = registry_cache_path(app_data_dir);
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return std::optional<RegistryCache>();
    auto bytes = read_file_bytes(path);
    if (!bytes.ok()) return std::move(bytes).release_error().context(fmt::format("reading registry cache at {}", path.string()));
    // Decoding leaves valid UTF-8 unchanged, so any difference means the file held invalid bytes.
    if (lossy_utf8(*bytes) != *bytes)
        return Error("stream did not contain valid UTF-8").context(fmt::format("reading registry cache at {}", path.string()));
    auto cache = registry_cache_from_text(*bytes);
    if (!cache.ok()) return std::move(cache).release_error().context(fmt::format("parsing registry cache at {}", path.string()));
    return std::optional<RegistryCache>(cache.release_value());
}

Result<RegistryCache> load_acp_registry(const fs::path& app_data_dir, bool refresh) {
    if (!refresh) {
        auto cached = TRY(read_registry_cache(app_data_dir));
        if (cached && is_fresh(*cached)) return std::move(*cached);
    }
    auto fetched = fetch_registry();
    if (!fetched.ok()) {
        // Age is not checked here: with the network down, a cache three days old is still
        // answered. A cache that exists but cannot be read or parsed returns its own error through
        // TRY, in place of the fetch's.
        auto cached = TRY(read_registry_cache(app_data_dir));
        if (cached) return std::move(*cached);
        return fetched.release_error();
    }
    return store_cache(app_data_dir, fetched.release_value());
}

}  // namespace halvo
