/*
 * Turns lists of ArchiveEntry values into tar or zip files and reduces a folder tree to one hash.
 * Both writers walk the entries in the given order and hand names and link targets to the library
 * as they stand; an entry's kind decides which header fields and data it gets. The hash shares no
 * state with the writers, so it can be taken around any operation and the two strings compared.
 */
#include "archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <stdexcept>

#include "core/sha256.h"
#include "support/test_support.h"

namespace halvo::testing {

namespace fs = std::filesystem;

void write_tar(const fs::path& path, const std::vector<ArchiveEntry>& entries, TarCompression compression) {
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    if (compression == TarCompression::Gzip) archive_write_add_filter_gzip(writer);
    if (compression == TarCompression::Bzip2) archive_write_add_filter_bzip2(writer);
    // Format and filter have to be chosen before the open; with TarCompression::None neither
    // filter is added and a plain tar results.
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("tar open");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case ArchiveEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The tar header carries the size ahead of the data, so it must equal the byte count
            // written below.
            archive_entry_set_size(entry, la_int64_t(e.content.size()));
            break;
        case ArchiveEntry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case ArchiveEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case ArchiveEntry::Kind::HardLink:
            // A hard link is a regular-file entry that names its target and carries no bytes,
            // hence no size here and no data write.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case ArchiveEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(writer, entry);
        if (e.kind == ArchiveEntry::Kind::File) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

void write_zip(const fs::path& path, const std::vector<ArchiveEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip open");
    for (const auto& e : entries) {
        zip_int64_t index = -1;
        if (e.kind == ArchiveEntry::Kind::Folder) {
            index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // libzip copies the bytes when the archive is written; keep them alive until then.
            zip_source_t* source = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
            // A repeated file name replaces the earlier entry instead of failing. Hard links have
            // no form of their own here and become regular files holding the target's text.
            index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        }
        if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
        // The continue skips the file type along with the permissions, so even a symlink with mode
        // 0 loses its link marking.
        if (e.mode == 0) {
            zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_DOS, 0);
            continue;
        }
        unsigned type = e.kind == ArchiveEntry::Kind::Symlink ? S_IFLNK
                        : e.kind == ArchiveEntry::Kind::Folder ? S_IFDIR
                        : e.kind == ArchiveEntry::Kind::Fifo   ? S_IFIFO
                                                               : S_IFREG;
        // The Unix mode sits in the upper 16 bits: a regular file with 0644 is 0100644, or 0x81A4,
        // stored as 0x81A40000.
        zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(type | e.mode) << 16);
    }
    if (zip_close(zip) != 0) throw std::runtime_error("zip close");
}

std::string tree_hash(const fs::path& root) {
    // Sorting by relative path makes the hash independent of the order in which the iterator
    // returns entries.
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string item = std::to_string(st.st_mode);
        // The link count shows a hard link made to a file from elsewhere.
        if (S_ISREG(st.st_mode)) item += std::to_string(st.st_nlink) + ' ' + read_file(it->path());
        if (S_ISLNK(st.st_mode)) item += fs::read_symlink(it->path()).string();
        items[fs::relative(it->path(), root).string()] = item;
    }
    std::string all;
    // Without the separators, name `ab` with item `c` and name `a` with item `bc` would add the
    // same text.
    for (const auto& [name, item] : items) all += name + '\0' + item + '\0';
    return sha256_hex(all);
}

}  // namespace halvo::testing
