#include "sync/vault_sync_context.h"

#include "sync/vault_layout.h"

namespace halvo {

VaultSyncContext new_vault_sync_context(const std::filesystem::path& notes_dir) {
    return VaultSyncContext{notes_dir, std::nullopt, true};
}

namespace {

// Kept here rather than taken from the index jobs library, which needs the application state.
EmbeddingSources embedding_sources_of(const HalvoConfig& config) {
    EmbeddingSources sources;
    if (config.embedding) {
        const EmbeddingConfig& embedding = *config.embedding;
        sources.embedding = EmbeddingEndpoint{embedding.baseUrl, embedding.model, embedding.apiKey, embedding.dimensions};
    }
    sources.activeProvider = config.ui.activeProvider;
    for (const auto& provider : config.providers) {
        sources.providers.push_back({provider.kind, provider.apiKey, provider.baseUrl, provider.enabled});
    }
    return sources;
}

}  // namespace

VaultSyncContext resolve_vault_sync_context(const std::filesystem::path& notes_dir, const HalvoConfig& config) {
    VaultSyncContext context = new_vault_sync_context(notes_dir);
    context.managed_layout = resolve_vault_layout_mode(config, notes_dir).mode == VaultLayoutMode::HalvoManaged;
    if (auto endpoint = resolve_embedding_config(embedding_sources_of(config))) {
        context.embedding_client = build_embedding_client(*endpoint);
    }
    return context;
}

}  // namespace halvo
