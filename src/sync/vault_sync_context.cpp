#include "sync/vault_sync_context.h"

#include "index/embedding_sources.h"
#include "sync/vault_layout.h"

namespace halvo {

VaultSyncContext new_vault_sync_context(const std::filesystem::path& notes_dir) {
    // One spelling per folder: "vault/", "vault/." and "x/../vault" would otherwise store each
    // note under another path text and index it anew.
    std::filesystem::path normal = notes_dir.lexically_normal();
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return VaultSyncContext{normal, std::nullopt, true};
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
