/*
 * Keeps a package in a file that only its descriptor holds alive: create() opens it, the caller
 * writes through fd(), and map() then exposes the written bytes until the destructor unmaps them.
 */
#include "updater/update_package.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/errno_error.h"

namespace halvo {

Result<std::unique_ptr<UpdatePackage>> UpdatePackage::create(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Kernels that do not know O_TMPFILE see a folder opened for writing and answer EISDIR.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = (folder / "halvo-update-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return errno_error();
    return std::unique_ptr<UpdatePackage>(new UpdatePackage(UniqueFd(fd)));
}

UpdatePackage::~UpdatePackage() {
    if (m_data) ::munmap(m_data, m_size);
}

Result<void> UpdatePackage::map() {
    struct stat info {};
    if (::fstat(m_fd.get(), &info) != 0) return errno_error();
    // mmap refuses a zero length, so an empty file succeeds here with m_data still null and
    // bytes() empty.
    if (info.st_size == 0) return {};
    void* data = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, m_fd.get(), 0);
    if (data == MAP_FAILED) return errno_error();
    m_data = data;
    m_size = size_t(info.st_size);
    return {};
}

}  // namespace halvo
