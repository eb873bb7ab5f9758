// The `vec0` virtual-table module (sqlite-vec), loaded from the vec0.so shipped beside the program.
#pragma once

#include <filesystem>
#include <vector>

#include "core/result.h"

namespace halvo {

// Where vec0.so is looked for, in order, relative to the running executable (/proc/self/exe,
// never the working folder): "<exe dir>/../lib/vec0.so" (build tree) and
// "<exe dir>/../lib/halvo/vec0.so" (installed layout).
std::vector<std::filesystem::path> vector_extension_candidates();

// Loads vec0.so once per process and registers its entry point as an SQLite automatic extension,
// so every connection opened afterwards has `vec0`. Calling it again only re-registers the same
// entry point, which SQLite ignores. Any thread may call it.
// Error: "loading vector extension" with the cause (no candidate file exists, dlopen's or dlsym's
// message, or SQLite's registration failure).
Result<void> register_vector_extension();

}  // namespace halvo
