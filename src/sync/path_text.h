// Vault paths as text. File names on Linux are bytes; the UI, the configuration and error texts
// need UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/utf8.h"  // is_valid_utf8

namespace halvo {

// The path's bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// The file that `text`, a path as the index stores it (path_text_lossy of the path synchronisation
// walked), names on disk: `text` itself when an entry exists there; otherwise, when it holds
// U+FFFD, the first existing path in walk order (names compared by their bytes, folder by folder)
// whose text it is, which is the one synchronisation indexed under it. `text` itself when nothing
// matches, so that the file operation then reports the missing file. Reads folder listings only
// for the components that hold U+FFFD; never fails.
std::filesystem::path path_of_stored_text(std::string_view text);

}  // namespace halvo
