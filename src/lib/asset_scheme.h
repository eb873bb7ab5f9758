// The "asset" URI scheme: pages show vault images and attachment derivatives through
// asset://localhost/<path relative to the vault>. Only two areas are served: the vault's "assets"
// folder and "_halvo/attachments/derivatives"; every refusal and every failure answers 404
// "not found". Any thread; no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/scheme.h"

namespace halvo {

// The request path after decoding: percent escapes of two hex digits become bytes, the bytes are
// read as UTF-8 (invalid sequences become U+FFFD), "\" becomes "/", leading "/" are dropped.
std::string decode_asset_path(std::string_view raw_path);

// The vault-relative path to serve, or "" when the decoded path is refused.
std::string map_asset_path(std::string_view decoded);

// "image/jpeg", "image/png", "image/gif", "image/webp", "application/pdf", else
// "application/octet-stream", by the lower-cased extension.
std::string asset_content_type_for(const std::filesystem::path& path);

// Answers one request for the vault folder. A file whose real location (symbolic links
// resolved) lies outside the vault's served area is refused like a missing one.
SchemeResponse serve_asset(const std::filesystem::path& vault_dir, std::string_view url);

}  // namespace halvo
