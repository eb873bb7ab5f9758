/*
 * Decides which embedding service to call and how wide its vectors are. A configured `embedding`
 * section wins outright; otherwise an active cloud provider is completed from its list entry and
 * the environment. embedding_dimensions builds on that choice and swaps an unusable width for a
 * default, while resolve_embedding_config passes the width on unchecked. The environment is read
 * afresh on each cloud lookup, so nothing is cached between calls.
 */
#include "index/embedding_settings.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"
#include "dev_log/dev_log.h"

namespace halvo {

namespace {

constexpr std::string_view k_cloud_kind = "halvo-cloud";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    // Text that the lossy conversion alters was not valid UTF-8; it then counts as unset, so the
    // caller's default applies.
    if (lossy_utf8(text) != text) return std::nullopt;
    return text;
}

// An optional "+", then one or more ASCII digits, at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text:
        // "4294967296" is refused at its tenth digit.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<EmbeddingEndpoint> cloud_endpoint(const EmbeddingSources& sources) {
    const EmbeddingProviderEntry* provider = nullptr;
    // The first enabled entry of the kind settles the search: if it has no key the answer is none,
    // even when a later entry has one.
    for (const auto& entry : sources.providers) {
        if (entry.kind == k_cloud_kind && entry.enabled) {
            provider = &entry;
            break;
        }
    }
    if (!provider || !provider->apiKey) return std::nullopt;

    EmbeddingEndpoint endpoint;
    if (provider->baseUrl) {
        endpoint.baseUrl = *provider->baseUrl;
    } else if (auto env = unicode_env("HALVO_CLOUD_BASE_URL")) {
        endpoint.baseUrl = *env;
    } else {
        return std::nullopt;
    }
    endpoint.model = unicode_env("HALVO_CLOUD_EMBEDDING_MODEL").value_or("text-embedding-3-small");
    auto width_text = unicode_env("HALVO_CLOUD_EMBEDDING_DIMENSIONS");
    // Text that does not parse, such as "" or "1536px", gives 1536 like an unset variable. "0"
    // does parse and is passed on as 0.
    auto width = width_text ? parse_u32(*width_text) : std::nullopt;
    endpoint.dimensions = width.value_or(k_cloud_embedding_dimensions);
    endpoint.apiKey = *provider->apiKey;
    return endpoint;
}

}  // namespace

std::optional<EmbeddingEndpoint> resolve_embedding_config(const EmbeddingSources& sources) {
    if (sources.embedding) return sources.embedding;
    if (sources.activeProvider == k_cloud_kind) return cloud_endpoint(sources);
    return std::nullopt;
}

Result<void> validate_embedding_dimensions(uint32_t dimensions) {
    if (dimensions >= 1 && dimensions <= k_max_embedding_dimensions) return {};
    return Error(fmt::format("embedding dimensions must be between 1 and {}, got {}", k_max_embedding_dimensions,
                             dimensions));
}

uint32_t embedding_dimensions(const EmbeddingSources& sources) {
    auto endpoint = resolve_embedding_config(sources);
    if (!endpoint) return k_default_embedding_dimensions;
    if (validate_embedding_dimensions(endpoint->dimensions).ok()) return endpoint->dimensions;

    // The vector table refuses this width, and with it the whole database would fail to open.
    bool configured = sources.embedding.has_value();
    // Tests the same field that resolve_embedding_config tries first, so the default matches the
    // width's source: 9000 becomes 768 from the `embedding` section, 1536 from the cloud provider.
    uint32_t fallback = configured ? k_default_embedding_dimensions : k_cloud_embedding_dimensions;
    dev_log_write(LogLevel::Warn, "index", "embedding_dimensions_invalid",
                  {log_field_u32("dimensions", endpoint->dimensions),
                   log_field_str("source", configured ? "embedding.dimensions" : "HALVO_CLOUD_EMBEDDING_DIMENSIONS"),
                   log_field_u32("fallback", fallback)});
    return fallback;
}

}  // namespace halvo
