/*
 * Finds vec0.so beside the executable, loads it and hands its entry point to SQLite as an
 * automatic extension. The load happens once and its outcome is kept, while the registration with
 * SQLite is repeated on each call.
 */
#include "index/vector_extension.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace halvo {

namespace {

using EntryPoint = void (*)();

Result<EntryPoint> load_entry_point() {
    std::string tried;
    // Missing files are passed over and listed for the message, but the first file that exists
    // decides: if it fails to load, the next is not tried.
    for (const auto& candidate : vector_extension_candidates()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) {
            tried += (tried.empty() ? "" : ", ") + candidate.string();
            continue;
        }
        // The handle stays open for the life of the process: connections keep calling into it.
        void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) return Error(fmt::format("dlopen {}: {}", candidate.string(), dlerror()));
        void* symbol = dlsym(library, "sqlite3_vec_init");
        if (!symbol) return Error(fmt::format("no sqlite3_vec_init in {}", candidate.string()));
        return reinterpret_cast<EntryPoint>(symbol);
    }
    return Error(fmt::format("vec0.so not found (looked at {})", tried));
}

}  // namespace

std::vector<std::filesystem::path> vector_extension_candidates() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Up from the file to its folder, then to that folder's parent: "/opt/x/bin/app" gives
    // "/opt/x/lib".
    auto lib = exe.parent_path().parent_path() / "lib";
    return {lib / "vec0.so", lib / "halvo" / "vec0.so"};
}

Result<void> register_vector_extension() {
    static std::once_flag once;
    static std::optional<Result<EntryPoint>> loaded;
    // A failure is kept as well, so later calls report the same error without another attempt.
    std::call_once(once, [] { loaded.emplace(load_entry_point()); });
    if (!loaded->ok()) return Error(loaded->error()).context("loading vector extension");
    int rc = sqlite3_auto_extension(loaded->value());
    if (rc != SQLITE_OK)
        return Error(sqlite3_errstr(rc)).context("loading vector extension");
    return {};
}

}  // namespace halvo
