// A downloaded update package, kept in a file rather than in memory: an unnamed file in the
// system's temporary folder (gone when it is closed, so a process that dies leaves nothing) and a
// read-only view of its bytes once written.
//
// Threads: written on one thread; once mapped, any thread may read it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvo {

class UpdatePackage {
public:
    // An empty file in `folder`. Error: the system's text.
    static Result<std::unique_ptr<UpdatePackage>> create(const std::filesystem::path& folder);

    UpdatePackage(const UpdatePackage&) = delete;
    UpdatePackage& operator=(const UpdatePackage&) = delete;
    ~UpdatePackage();

    // Where the bytes are written, from the start.
    int fd() const { return m_fd.get(); }
    // Maps what was written; call once, after writing. Error: the system's text.
    Result<void> map();
    // The bytes (empty before map()); valid while the object lives.
    std::string_view bytes() const { return {static_cast<const char*>(m_data), m_size}; }

private:
    explicit UpdatePackage(UniqueFd fd) : m_fd(std::move(fd)) {}

    UniqueFd m_fd;
    void* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace halvo
