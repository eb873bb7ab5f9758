#include "core/write_atomic.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errno_error.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "core/write_all.h"

namespace halvo {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target) {
    std::string name = target.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        name += ".tmp";
    else
        name = name.substr(0, dot) + ".tmp";
    return target.parent_path() / name;
}

namespace {

// Creates the temporary file without ever opening an existing one: a file of that name may be
// the user's own ("idea.tmp" beside "idea.md") or another writer's. Then a unique sibling name
// is used instead.
Result<UniqueFd> create_temp(fs::path& tmp, mode_t mode) {
    const fs::path preferred = tmp;
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (attempt > 0) tmp = fs::path(preferred.string() + "." + uuid_v4_hex16().substr(0, 8));
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd) return fd;
        if (errno != EEXIST) return errno_error();
    }
    return errno_error(EEXIST);
}

Result<void> write_temp(fs::path& tmp, std::string_view bytes, mode_t mode) {
    UniqueFd fd = TRY(create_temp(tmp, mode));
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return errno_error();
    if (::close(fd.release()) != 0) return errno_error();
    return {};
}

void sync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace

Result<void> write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    fs::path tmp = atomic_temp_path(target);
    if (auto r = write_temp(tmp, bytes, mode); !r)
        return std::move(r).release_error().context(fmt::format("writing tmp {}", tmp.string()));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return errno_error().context(fmt::format("renaming {} -> {}", tmp.string(), target.string()));
    sync_folder(target.parent_path());
    return {};
}

}  // namespace halvo
