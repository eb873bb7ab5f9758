/*
 * Reads whole entries of an EPUB's ZIP container into memory under two limits, one per entry and
 * one for the book. Opening checks the file through its descriptor before the ZIP reader gets it,
 * and from then on the archive handle owns that descriptor. Each read looks the name up, tests the
 * declared size, then inflates in blocks while testing the real size. The running total in the
 * object links the reads: what one entry used is no longer available to later ones.
 */
#include "ebook/epub_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/handles.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace halvo {

namespace {

using ZipFile = std::unique_ptr<zip_file_t, Freer<zip_fclose>>;

// Returns a copy because the library's string belongs to the error object, which `open` finalises
// straight after this call.
std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// A cap refuses the entry like any unreadable one; the line says why, since callers show only the
// outermost context.
Error over_cap(const std::string& name, std::string why, const std::string& context) {
    std::fprintf(stderr, "[ebook] %s is too large to read: %s\n", name.c_str(), why.c_str());
    return Error(std::move(why)).context(context);
}

}  // namespace

// Discarding closes the archive without writing anything back, which suits a handle opened
// read-only.
void EpubArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

EpubArchive::~EpubArchive() = default;

Result<EpubArchive> EpubArchive::open(const std::filesystem::path& path) {
    const std::string context = "opening EPUB " + path.string();
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer; the flag is
    // cleared again once the file is known to be regular.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Error(std::strerror(errno)).context(context);
    struct stat info {};
    // Asking the descriptor, not the path, makes sure that the file checked is the file read, even
    // if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return Error(std::strerror(errno)).context(context);
    if (!S_ISREG(info.st_mode)) return Error("not a regular file").context(context);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    int code = 0;
    // zip_fdopen takes the descriptor over only when it succeeds.
    zip* archive = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_text(&error);
        zip_error_fini(&error);
        return Error(text).context("reading EPUB ZIP archive");
    }
    // Ownership has passed to the archive, so keeping the descriptor here would close it twice. On
    // the failure path above, `fd` still closes it.
    fd.release();
    return EpubArchive(archive);
}

Result<std::string> EpubArchive::read_entry(const std::string& name) {
    const std::string entry_context = "reading ZIP entry " + name;
    const std::string body_context = "reading ZIP entry body " + name;
    zip* archive = m_archive.get();
    zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
    if (index < 0) return Error(zip_error_text(zip_get_error(archive))).context(entry_context);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0)
        return Error(zip_error_text(zip_get_error(archive))).context(entry_context);
    // Without the valid bit the size field means nothing; such an entry passes both declared
    // checks and is held only by the caps in the loop.
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > k_epub_entry_limit)
        return over_cap(name, fmt::format("entry declares {} bytes, more than {}", stat.size, k_epub_entry_limit),
                        entry_context);
    // With 500 MiB already read, an entry declaring 12 MiB still fits and one declaring 13 MiB is
    // refused. The entry check above has bounded stat.size, so this sum cannot wrap.
    if ((stat.valid & ZIP_STAT_SIZE) && m_read_total + stat.size > k_epub_book_limit)
        return over_cap(name, fmt::format("the book would inflate to more than {} bytes", k_epub_book_limit),
                        entry_context);

    ZipFile file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!file) return Error(zip_error_text(zip_get_error(archive))).context(entry_context);
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) return Error(zip_error_text(zip_file_get_error(file.get()))).context(body_context);
        if (n == 0) break;
        // Caps as read too: a damaged or hostile header may declare far less than the data inflates to.
        if (bytes.size() + static_cast<size_t>(n) > k_epub_entry_limit)
            return over_cap(name, fmt::format("entry inflates to more than {} bytes", k_epub_entry_limit), body_context);
        if (m_read_total + bytes.size() + static_cast<size_t>(n) > k_epub_book_limit)
            return over_cap(name, fmt::format("the book inflates to more than {} bytes", k_epub_book_limit),
                            body_context);
        bytes.append(buffer, static_cast<size_t>(n));
    }
    // Added only once the entry is complete, which is why the loop adds bytes.size() itself. It
    // counts raw bytes, before replacement characters can lengthen the text.
    m_read_total += bytes.size();
    return lossy_utf8(bytes);
}

}  // namespace halvo
