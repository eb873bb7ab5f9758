/*
 * Copies a source file into the vault's "assets" folder under a dated name and computes SHA-256
 * hashes of files. copy_to_assets settles the folder, opens the source, then streams it block by
 * block into both the hash and a temporary file. The PendingAssetCopy it returns owns that file
 * until place links it to its final name; if dropped before then, it deletes the file. Failures
 * carry the system's errno text, so errno must survive from the failing call to the return. Apart
 * from the copy itself, the only shared state is the mutex-guarded hook slot.
 */
#include "attachment_import/asset_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "attachment_import/import_paths.h"
#include "core/file_name_fit.h"
#include "core/handles.h"
#include "core/path_within.h"
#include "core/sha256.h"
#include "core/uuid.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr size_t k_block = 65536;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

using Digest = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;

class Sha256 {
public:
    Sha256() : m_context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr); }
    void update(const char* data, size_t size) { EVP_DigestUpdate(m_context.get(), data, size); }
    // Finishes the digest, so it is called once, after the last update. SHA-256 gives 32 bytes,
    // hence 64 hex digits.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context.get(), digest, &length);
        return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
    }

private:
    Digest m_context;
};

// Opened without waiting, so a FIFO is refused instead of blocking until a writer comes.
Result<UniqueFd> open_regular(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Error(system_text(errno)).context(fmt::format("opening {}", path.string()));
    struct stat info {};
    // Checks the descriptor already open, not the path again, so the file tested is the file later
    // read.
    if (::fstat(fd.get(), &info) != 0) return Error(system_text(errno)).context(fmt::format("opening {}", path.string()));
    if (!S_ISREG(info.st_mode)) return Error("not a regular file").context(fmt::format("opening {}", path.string()));
    return fd;
}

// Reads all of `fd`, handing each block to `sink`; false with errno set when a read fails.
template <typename Sink>
bool read_blocks(int fd, Sink&& sink) {
    auto buffer = std::make_unique<char[]>(k_block);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), k_block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        // A sink that returns false must leave errno set, because callers report errno for either
        // kind of failure.
        if (!sink(buffer.get(), static_cast<size_t>(n))) return false;
    }
}

// Loops because write may take only part of the data: if 40000 of 65536 bytes are accepted, the
// next round offers the remaining 25536.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string local_date() {
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

Result<fs::path> assets_folder(const fs::path& vault) {
    const fs::path assets = vault / "assets";
    std::error_code ec;
    fs::create_directories(assets, ec);
    if (ec) return Error(ec.message()).context("creating assets dir");
    // Both paths are resolved only after the folder exists, since canonical fails on a missing
    // path. Comparing resolved paths exposes an "assets" link that points elsewhere.
    const fs::path real_vault = fs::canonical(vault, ec);
    if (ec) return Error(ec.message()).context("creating assets dir");
    const fs::path real_assets = fs::canonical(assets, ec);
    if (ec) return Error(ec.message()).context("creating assets dir");
    // A link back to the vault root is refused too, or copies would land beside the notes.
    if (!path_within(real_assets, real_vault) || real_assets == real_vault)
        return Error(fmt::format("{} leads outside the vault", assets.string())).context("creating assets dir");
    return real_assets;
}

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void(const fs::path&)>& hook_slot() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

}  // namespace

void set_import_copy_hook(std::function<void(const fs::path& source)> hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

void run_import_copy_hook(const fs::path& source) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(hook_mutex());
        // The hook is copied under the lock but called after its release, so a hook may itself
        // call set_import_copy_hook without deadlocking.
        hook = hook_slot();
    }
    if (hook) hook(source);
}

Result<std::string> hash_file_sha256(const fs::path& path) {
    UniqueFd fd = TRY(open_regular(path));
    Sha256 sha;
    if (!read_blocks(fd.get(), [&](const char* data, size_t n) {
            sha.update(data, n);
            return true;
        }))
        return Error(system_text(errno)).context(fmt::format("reading {}", path.string()));
    return sha.hex();
}

PendingAssetCopy::PendingAssetCopy(PendingAssetCopy&&) noexcept = default;
PendingAssetCopy& PendingAssetCopy::operator=(PendingAssetCopy&& other) noexcept {
    if (this != &other) {
        // The temporary file held so far is deleted before its name is overwritten, as nothing
        // could find it afterwards. The self-assignment check keeps this from deleting the
        // object's own file.
        if (m_assets && !m_temp_name.empty()) ::unlinkat(m_assets.get(), m_temp_name.c_str(), 0);
        m_assets = std::move(other.m_assets);
        m_assets_path = std::move(other.m_assets_path);
        // Emptying the other's name stops its destructor from deleting the file now owned here.
        m_temp_name = std::exchange(other.m_temp_name, {});
        m_hash = std::move(other.m_hash);
        m_size = other.m_size;
    }
    return *this;
}

PendingAssetCopy::~PendingAssetCopy() {
    if (m_assets && !m_temp_name.empty()) ::unlinkat(m_assets.get(), m_temp_name.c_str(), 0);
}

Result<AssetCopy> PendingAssetCopy::place(const fs::path& source) {
    const std::string wanted = local_date() + "_" + sanitize_asset_name(import_file_name(source));
    for (uint64_t n = 0;; ++n) {
        // With "2024-05-01_plan.pdf" taken, n = 1 tries "2024-05-01_plan-1.pdf".
        const std::string name = shorten_file_name(wanted, n == 0 ? std::string() : fmt::format("-{}", n));
        // A link never replaces what holds the name, unlike a rename.
        if (::linkat(m_assets.get(), m_temp_name.c_str(), m_assets.get(), name.c_str(), 0) == 0) {
            ::unlinkat(m_assets.get(), m_temp_name.c_str(), 0);
            // Both names referred to the same file, so removing the temporary one keeps the
            // content. The empty name tells the destructor that nothing is left to delete.
            m_temp_name.clear();
            return AssetCopy{m_assets_path / name, "assets/" + name};
        }
        // Only a taken name moves on to the next number; other errors end the search at once, and
        // the temporary name stays set for the destructor.
        if (errno != EEXIST || n >= 1'000'000)
            return Error(system_text(errno))
                .context(fmt::format("copying {} to {}", source.string(), (m_assets_path / name).string()));
    }
}

Result<PendingAssetCopy> copy_to_assets(const fs::path& source, const fs::path& vault) {
    const fs::path assets = TRY(assets_folder(vault));
    UniqueFd in = TRY(open_regular(source));
    PendingAssetCopy copy;
    copy.m_assets_path = assets;
    // The path is already resolved, so a link found here now was put there since, and the open
    // fails. Later steps go through this descriptor and stay in the same folder even if it is
    // renamed.
    copy.m_assets = UniqueFd(::open(assets.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string what = fmt::format("copying {} to {}", source.string(), assets.string());
    if (!copy.m_assets) return Error(system_text(errno)).context(what);
    const std::string temp = ".import-" + uuid_v4_hex16() + ".tmp";
    UniqueFd out(::openat(copy.m_assets.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return Error(system_text(errno)).context(what);
    // Recorded only once the file was created here, so the destructor can't remove someone else's
    // file, and every later error return cleans up.
    copy.m_temp_name = temp;
    Sha256 sha;
    bool written = true;
    const bool read = read_blocks(in.get(), [&](const char* data, size_t n) {
        sha.update(data, n);
        copy.m_size += n;
        written = write_all(out.get(), data, n);
        return written;
    });
    // Flushed before the copy is handed out, so place never gives a final name to content that
    // failed to reach the disk.
    if (!read || !written || ::fsync(out.get()) != 0) return Error(system_text(errno)).context(what);
    copy.m_hash = sha.hex();
    return copy;
}

Result<AssetCopy> attachment_asset_path(const fs::path& source, const fs::path& vault) {
    PendingAssetCopy copy = TRY(copy_to_assets(source, vault));
    return copy.place(source);
}

}  // namespace halvo
