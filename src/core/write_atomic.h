// Atomic file replacement: readers see the old file or the complete new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "core/result.h"

namespace halvo {

// A temporary path beside `target`: the last component's extension replaced by "tmp"
// ("notes/idea.md" -> "notes/idea.tmp"); a name without a full stop, or whose only full stop is
// its first character, gets ".tmp" appended (".halvo.json" -> ".halvo.tmp", "README" ->
// "README.tmp"). `tag` goes before the "tmp" ("idea.1f3a9c0b.tmp"). The stem is cut at a
// character boundary so the name fits a file name: a target whose own name fits never fails for
// want of room beside it.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::string_view tag = {});

// Default permission bits: 0666, less the process's umask (applied by the kernel at creation).
constexpr mode_t k_default_file_mode = 0666;

// Writes `bytes` to `target` through a new temporary file beside it, then renames that over the
// target. The temporary file is atomic_temp_path(target) tagged with eight random hexadecimal
// digits ("notes/idea.1f3a9c0b.tmp"), and it is always created new: two writers never share one, and a stale one left by a killed
// write (or a user's own file of that name) is never opened. The data is flushed to stable
// storage before the rename and the folder after it, so a crash leaves either the old or the new
// file. The new file gets `mode`, less the umask.
// Errors: "writing tmp {tmp}" (creating, writing or flushing the temporary file);
// "renaming {tmp} -> {target}". The cause is the file-system error. On failure the temporary
// file is removed and the target is unchanged. The target's folder must exist.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          mode_t mode = k_default_file_mode);

}  // namespace halvo
