// Which embedding endpoint the configuration names, and the vector width of the index.
//
// These functions read a small view of the configuration record (the `embedding` section, the
// active provider of the `ui` section and the providers list) plus, for the cloud provider, three
// environment variables. They are pure apart from reading the environment and, in
// embedding_dimensions, one diagnostic-log line. Any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace halvo {

// Base URL, model, API key and vector width of an embedding service.
struct EmbeddingEndpoint {
    std::string baseUrl;
    std::string model;
    std::string apiKey;
    uint32_t dimensions = 0;
    bool operator==(const EmbeddingEndpoint&) const = default;
};

// The fields of one configured provider that the endpoint choice reads.
struct EmbeddingProviderEntry {
    std::string kind;
    std::optional<std::string> apiKey;
    std::optional<std::string> baseUrl;
    bool enabled = true;
};

// The parts of the configuration record that the endpoint choice reads.
struct EmbeddingSources {
    std::optional<EmbeddingEndpoint> embedding;  // the record's `embedding`
    std::optional<std::string> activeProvider;   // `ui.activeProvider`
    std::vector<EmbeddingProviderEntry> providers;
};

// The width used when no endpoint is configured.
constexpr uint32_t k_default_embedding_dimensions = 768;
// The width of the cloud provider when "HALVO_CLOUD_EMBEDDING_DIMENSIONS" gives none.
constexpr uint32_t k_cloud_embedding_dimensions = 1536;
// The widest vector the vector table accepts.
constexpr uint32_t k_max_embedding_dimensions = 8192;

// The endpoint, or none when embeddings are off:
// 1. the configured `embedding`, unchanged, when set;
// 2. else, when the active provider is exactly "halvo-cloud", the first enabled provider of kind
//    "halvo-cloud": none without an API key; base URL = its own, else "HALVO_CLOUD_BASE_URL" (none
//    when unset or not UTF-8); model = "HALVO_CLOUD_EMBEDDING_MODEL" or "text-embedding-3-small";
//    width = "HALVO_CLOUD_EMBEDDING_DIMENSIONS" as an unsigned 32-bit decimal (optional "+",
//    digits only), else 1536;
// 3. else none.
std::optional<EmbeddingEndpoint> resolve_embedding_config(const EmbeddingSources& sources);

// The width to open the index with: the resolved endpoint's, or 768 when none resolves. A width
// the vector table would refuse (0 or above 8192) is logged as a WARN and replaced by the default
// of its source (768 for the configured `embedding`, 1536 for the cloud provider), so the
// application never starts without an index.
uint32_t embedding_dimensions(const EmbeddingSources& sources);

// Accepts a width from 1 to 8192. Error: "embedding dimensions must be between 1 and 8192, got {}".
// The configuration command refuses a record whose `embedding.dimensions` fails this.
Result<void> validate_embedding_dimensions(uint32_t dimensions);

}  // namespace halvo
