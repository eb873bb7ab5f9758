// What a synchronisation needs besides the connection, and how callers build it.
#pragma once

#include <filesystem>
#include <optional>

#include "config/halvo_config.h"
#include "index/embedding_client.h"
#include "index/embedding_settings.h"

namespace halvo {

struct VaultSyncContext {
    std::filesystem::path notes_dir;  // the absolute notes folder (the vault), lexically normal
    // Present when an embedding service is configured: each re-indexed page is then embedded,
    // after the database lock is released (see vault_sync.h).
    std::optional<EmbeddingClient> embedding_client;
    // True in the managed layout: missing ids are assigned and written back into the notes.
    bool managed_layout = true;
};

// Managed layout, no embedding client; `notes_dir` made lexically normal (no "." or ".."
// components, no trailing separator), so stored paths have one spelling.
VaultSyncContext new_vault_sync_context(const std::filesystem::path& notes_dir);

// The layout mode of `notes_dir` (resolve_vault_layout_mode: managed exactly for "halvo_managed")
// and a client for the endpoint `config` resolves, none when it resolves none. `config` is a copy
// taken under the configuration lock. Reads the vault's folders; never fails.
VaultSyncContext resolve_vault_sync_context(const std::filesystem::path& notes_dir, const HalvoConfig& config);

}  // namespace halvo
