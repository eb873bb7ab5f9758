#include "sync/vault_sync_context.h"

#include "index/embedding_sources.h"
#include "sync/vault_layout.h"

namespace halvo {

VaultSyncContext new_vault_sync_context(const std::filesystem::path& notes_dir) {
    return VaultSyncContext{notes_dir, std::nullopt, true};
}

VaultSyncContext resolve_vault_sync_context(const std::filesystem::path& notes_dir, const HalvoConfig& config) {
    VaultSyncContext context = new_vault_sync_context(notes_dir);
    context.managed_layout = resolve_vault_layout_mode(config, notes_dir).mode == VaultLayoutMode::HalvoManaged;
    if (auto endpoint = resolve_embedding_config(embedding_sources(config))) {
        context.embedding_client = build_embedding_client(*endpoint);
    }
    return context;
}

}  // namespace halvo
