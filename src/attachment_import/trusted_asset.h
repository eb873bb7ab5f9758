// Which vault asset a page may have opened with the desktop's default application. The path comes
// from a page, so it is untrusted: only a plain relative path under the vault's "assets" folder
// that still lies there once links are resolved, names a regular file of an importable type
// without execute bits, and whose content is no program (an ELF or other executable, a "#!"
// script, a desktop entry) is accepted. Anything else could start a program on a page's say-so.
//
// Pure checks over the file system; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace halvo {

// The canonical path of the asset to open, or the first failed check's message:
// "asset path is required", "asset path must not include a URL scheme", "asset path must use
// forward slash separators", "asset path must be relative", "asset path must be under assets/",
// "asset path must not contain parent traversal", "notes directory not found", "asset file not
// found", "asset path resolved outside the vault assets directory", "asset path does not point to
// a file", "asset type is not allowed", "asset file is executable", "asset content is a program".
Result<std::filesystem::path> trusted_asset_target(const std::filesystem::path& vault, std::string_view asset_path);

}  // namespace halvo
