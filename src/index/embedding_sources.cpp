/*
 * Copies the configuration fields that matter to the endpoint choice into a small view, so
 * resolve_embedding_config needs no full record.
 */
#include "index/embedding_sources.h"

namespace halvo {

EmbeddingSources embedding_sources(const HalvoConfig& config) {
    EmbeddingSources sources;
    if (config.embedding) {
        const auto& e = *config.embedding;
        sources.embedding = EmbeddingEndpoint{e.baseUrl, e.model, e.apiKey, e.dimensions};
    }
    sources.activeProvider = config.ui.activeProvider;
    for (const auto& provider : config.providers) {
        // Disabled and keyless entries are copied too, in order, because cloud_endpoint filters
        // them and takes the first match.
        sources.providers.push_back({provider.kind, provider.apiKey, provider.baseUrl, provider.enabled});
    }
    return sources;
}

std::optional<EmbeddingEndpoint> embedding_endpoint(const HalvoConfig& config) {
    return resolve_embedding_config(embedding_sources(config));
}

}  // namespace halvo
