/*
 * Unpacks ZIP and tar archives, and copies single downloaded files, into an install folder by way
 * of InstallTree. For an archive, the source is opened first, then the folder is created and
 * opened as a tree with the byte limit, and the entries go in one by one in archive order. An
 * entry's name must pass relative_components before anything is made from it, and file data
 * streams through the tree's Writer. Once the entries run out, check_links gives the final verdict
 * on the links. The work runs inside a lambda so that every early TRY return still reaches the
 * code that adds the error context.
 */
#include "acp_installer/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "acp_installer/install_tree.h"
#include "core/errno_error.h"
#include "core/handles.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

using ArchiveReader = std::unique_ptr<archive, Freer<archive_read_free>>;
using ZipArchive = std::unique_ptr<zip_t, Freer<zip_discard>>;
using ZipFile = std::unique_ptr<zip_file_t, Freer<zip_fclose>>;

constexpr size_t k_chunk = 64 * 1024;
constexpr size_t k_max_link_target = 4096;

Result<UniqueFd> open_for_reading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error();
    return UniqueFd(fd);
}

// ---- ZIP ----

Result<std::string> read_zip_link_target(zip_t* zip, zip_uint64_t index) {
    // A ZIP stores a link's target as the entry's file data, so it is read like any other file
    // content.
    ZipFile file(zip_fopen_index(zip, index, 0));
    if (!file) return Error(zip_strerror(zip));
    std::string target;
    char buffer[1024];
    for (;;) {
        zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) return Error(zip_file_strerror(file.get()));
        if (n == 0) break;
        target.append(buffer, size_t(n));
        // Checked after each read, so an oversized entry is dropped early: four full reads give
        // 4096 bytes and pass, one byte more is refused, and the text never grows beyond 5120
        // bytes.
        if (target.size() > k_max_link_target) return Error("Invalid symlink target path");
    }
    // lossy_utf8 replaces invalid bytes, so any difference from the input means the target was not
    // valid UTF-8.
    if (lossy_utf8(target) != target) return Error("Invalid UTF-8 as symlink target");
    return target;
}

// Settles the entry's kind from the name first and from the Unix mode second; what neither marks
// as a folder, link or special file is written as a regular file.
Result<void> extract_zip_entry(zip_t* zip, zip_uint64_t index, InstallTree& tree) {
    const char* raw_name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (!raw_name) return Error(zip_strerror(zip));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &stat) != 0) return Error(zip_strerror(zip));
    std::string_view name(raw_name);
    auto components = TRY(relative_components(name));
    // A trailing separator marks a folder whatever the attributes say, and a backslash counts as
    // one too.
    const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (folder) return tree.make_folder(components);

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0644;
    if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
        // Entries made on Unix keep st_mode in the upper 16 bits: 0x81ED0000 gives 0x81ED, octal
        // 100755, a regular file with mode 0755. Entries from other systems keep the default 0644.
        const mode_t unix_mode = mode_t(attributes >> 16);
        if (S_ISLNK(unix_mode)) return tree.make_symlink(components, TRY(read_zip_link_target(zip, index)));
        if (S_ISDIR(unix_mode)) return tree.make_folder(components);
        // A mode without type bits passes as a regular file; only a type that is set and is none
        // of the three handled kinds is refused.
        if ((unix_mode & S_IFMT) != 0 && !S_ISREG(unix_mode)) return Error("unsupported entry type");
        mode = unix_mode & 0777;
    }
    // The tree calls back with its Writer, and a failed write ends the read loop through TRY. An
    // empty entry reads 0 at once, so the callback succeeds without writing.
    return tree.write_file(components, mode, [&](const InstallTree::Writer& write) -> Result<void> {
        ZipFile file(zip_fopen_index(zip, index, 0));
        if (!file) return Error(zip_strerror(zip));
        std::vector<char> buffer(k_chunk);
        for (;;) {
            zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0) return Error(zip_file_strerror(file.get()));
            if (n == 0) return {};
            TRY(write(std::string_view(buffer.data(), size_t(n))));
        }
    });
}

// ---- tar ----

Result<void> archive_failure(archive* reader) {
    // libarchive may have no text for a failure, so null and empty both fall back to a fixed
    // message.
    const char* text = archive_error_string(reader);
    return Error(text && *text ? text : "damaged archive");
}

Result<void> extract_tar_entry(archive* reader, archive_entry* entry, InstallTree& tree) {
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return Error("Invalid file path");
    auto components = TRY(relative_components(raw_name));
    // Has to come before the switch: a hard link can carry the type of a regular file and would
    // otherwise be written out as one. Its target is named from the archive's root, like an entry
    // name, hence the same relative_components check.
    if (const char* hard = archive_entry_hardlink(entry)) {
        auto target = TRY(relative_components(hard));
        return tree.make_hard_link(components, target);
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: return tree.make_folder(components);
    case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        // Unlike a hard link's target, this text is relative to the link's own folder, so it goes
        // to make_symlink unresolved.
        return tree.make_symlink(components, target ? target : "");
    }
    case AE_IFREG:
        return tree.write_file(components, archive_entry_perm(entry), [&](const InstallTree::Writer& write) -> Result<void> {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            la_int64_t position = 0;
            // Built once and shared by all entries, since it is only ever read.
            static const std::string zeros(k_chunk, '\0');
            for (;;) {
                int status = archive_read_data_block(reader, &block, &size, &offset);
                if (status == ARCHIVE_EOF) return {};
                // Warnings and retries lie at or above ARCHIVE_WARN and the loop goes on; only
                // failed and fatal results stop it. The end of the data is positive, so it needs
                // its own test above.
                if (status < ARCHIVE_WARN) return archive_failure(reader);
                // Sparse files: the holes come as gaps between blocks.
                while (position < offset) {
                    // If 4096 bytes have been written and the next block starts at 200000, the gap
                    // of 195904 goes out as 65536, 65536 and 64832 zeros. They pass through the
                    // same Writer as real data.
                    size_t gap = size_t(std::min<la_int64_t>(offset - position, la_int64_t(zeros.size())));
                    TRY(write(std::string_view(zeros.data(), gap)));
                    position += la_int64_t(gap);
                }
                TRY(write(std::string_view(static_cast<const char*>(block), size)));
                position += la_int64_t(size);
            }
        });
    default: return Error(fmt::format("unsupported entry type for {}", raw_name));
    }
}

enum class TarFilter { None, Gzip, Bzip2 };

// Shared body of the three tar functions; `filter` selects the one compression libarchive may
// undo, and `kind` appears only in the error text.
Result<void> extract_tar(const fs::path& archive_path, const fs::path& folder, TarFilter filter,
                         const ExtractLimits& limits, std::string_view kind) {
    // Stands outside the lambda, so a failure to open the archive is returned without the
    // extraction context. The descriptor also outlives the reader, which uses it but does not
    // close it.
    auto fd = TRY(open_for_reading(archive_path));
    auto unpack = [&]() -> Result<void> {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Error(ec.message());
        auto tree = TRY(InstallTree::open(folder, limits.max_total_bytes));
        ArchiveReader reader(archive_read_new());
        if (!reader) return Error("out of memory");
        if (filter == TarFilter::Gzip) archive_read_support_filter_gzip(reader.get());
        if (filter == TarFilter::Bzip2) archive_read_support_filter_bzip2(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
        if (archive_read_open_fd(reader.get(), fd.get(), k_chunk) != ARCHIVE_OK) return archive_failure(reader.get());
        for (;;) {
            archive_entry* entry = nullptr;
            int status = archive_read_next_header(reader.get(), &entry);
            // Only now are all links in place, so a link that leads out through a later one can be
            // found.
            if (status == ARCHIVE_EOF) return tree.check_links();
            if (status < ARCHIVE_WARN) return archive_failure(reader.get());
            TRY(extract_tar_entry(reader.get(), entry, tree));
        }
    };
    auto outcome = unpack();
    if (!outcome.ok())
        return std::move(outcome).release_error().context(fmt::format("extracting {} archive into {}", kind, folder.string()));
    return {};
}

}  // namespace

Result<void> extract_zip_archive(const fs::path& archive_path, const fs::path& folder, const ExtractLimits& limits) {
    auto fd = TRY(open_for_reading(archive_path));
    int zip_error = 0;
    ZipArchive zip(zip_fdopen(fd.get(), ZIP_RDONLY, &zip_error));
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, zip_error);
        // The text belongs to `error`, so the cause is built before zip_error_fini releases it.
        // The descriptor is still owned by `fd` here, because zip_fdopen takes it over only on
        // success.
        Error cause(zip_error_strerror(&error));
        zip_error_fini(&error);
        return std::move(cause).context("opening ZIP archive");
    }
    (void)fd.release();  // zip_fdopen took the descriptor over
    auto unpack = [&]() -> Result<void> {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Error(ec.message());
        auto tree = TRY(InstallTree::open(folder, limits.max_total_bytes));
        const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) TRY(extract_zip_entry(zip.get(), zip_uint64_t(i), tree));
        return tree.check_links();
    };
    auto outcome = unpack();
    if (!outcome.ok())
        return std::move(outcome).release_error().context(fmt::format("extracting ZIP archive into {}", folder.string()));
    return {};
}

Result<void> extract_tar_gz_archive(const fs::path& archive, const fs::path& folder, const ExtractLimits& limits) {
    return extract_tar(archive, folder, TarFilter::Gzip, limits, "tar.gz");
}

Result<void> extract_tar_archive(const fs::path& archive, const fs::path& folder, const ExtractLimits& limits) {
    return extract_tar(archive, folder, TarFilter::None, limits, "tar");
}

Result<void> extract_tar_bz2_archive(const fs::path& archive, const fs::path& folder, const ExtractLimits& limits) {
    return extract_tar(archive, folder, TarFilter::Bzip2, limits, "tar.bz2");
}

// Here the path check and the opening of the download are inside the lambda, so their errors carry
// the context too. The download is opened before the tree, so a missing one fails before the
// folder is touched. No links are made, hence no check_links.
Result<void> install_downloaded_binary(const fs::path& download, const fs::path& folder, const fs::path& relative,
                                       const ExtractLimits& limits) {
    auto copy = [&]() -> Result<void> {
        auto components = TRY(relative_components(relative.string()));
        auto source = TRY(open_for_reading(download));
        auto tree = TRY(InstallTree::open(folder, limits.max_total_bytes));
        return tree.write_file(components, 0755, [&](const InstallTree::Writer& write) -> Result<void> {
            std::vector<char> buffer(k_chunk);
            for (;;) {
                ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    // A signal can interrupt the read before any data arrives; nothing is lost, so
                    // it is simply repeated.
                    if (errno == EINTR) continue;
                    return errno_error();
                }
                if (n == 0) return {};
                TRY(write(std::string_view(buffer.data(), size_t(n))));
            }
        });
    };
    auto outcome = copy();
    if (!outcome.ok())
        return std::move(outcome).release_error().context(
            fmt::format("installing downloaded ACP binary into {}", (folder / relative).string()));
    return {};
}

}  // namespace halvo
