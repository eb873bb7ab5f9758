// Atomic file replacement: readers see the old file or the complete new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "core/result.h"

namespace halvo {

// The temporary path write_atomic uses: the last component's extension replaced by "tmp"
// ("notes/idea.md" -> "notes/idea.tmp"); a name without a full stop, or whose only full stop is
// its first character, gets ".tmp" appended (".halvo.json" -> ".halvo.tmp", "README" -> "README.tmp").
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Default permission bits: 0666, less the process's umask (applied by the kernel at creation).
constexpr mode_t k_default_file_mode = 0666;

// Writes `bytes` to `target` through atomic_temp_path(target), then renames it over the target.
// The temporary file is always a new file: when that name already exists (a user's own file, or
// a concurrent writer's) a unique sibling "{tmp}.{8 hex digits}" is used, so nothing else is ever
// overwritten. The data is flushed to stable storage before the rename and the folder after it,
// so a crash leaves either the old or the new file. The new file gets `mode`, less the umask.
// Errors: "writing tmp {tmp}" (creating, writing or flushing the temporary file);
// "renaming {tmp} -> {target}". The cause is the file-system error. Nothing is removed on
// failure: the temporary file stays. The target's folder must exist.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          mode_t mode = k_default_file_mode);

}  // namespace halvo
