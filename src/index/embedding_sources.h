// The embedding settings a configuration record gives: its own embedding service, and the
// providers whose keys an embedding endpoint may fall back to.
#pragma once

#include <optional>

#include "config/halvo_config.h"
#include "index/embedding_settings.h"

namespace halvo {

EmbeddingSources embedding_sources(const HalvoConfig& config);

// The endpoint in force for the configuration, none when embeddings are not configured.
std::optional<EmbeddingEndpoint> embedding_endpoint(const HalvoConfig& config);

}  // namespace halvo
