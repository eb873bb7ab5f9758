// The ZIP side of an EPUB: whole entries read by exact name, with caps on what one entry and the
// whole book may inflate to, both as declared and as actually read (a zip bomb may lie).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

struct zip;

namespace halvo {

constexpr uint64_t k_epub_entry_limit = 64ull << 20;
constexpr uint64_t k_epub_book_limit = 512ull << 20;

class EpubArchive {
public:
    // Errors: "opening EPUB {path}" over the system's text (a file that is not regular is refused);
    // "reading EPUB ZIP archive" over the ZIP reader's text.
    static Result<EpubArchive> open(const std::filesystem::path& path);

    EpubArchive(EpubArchive&&) noexcept = default;
    EpubArchive& operator=(EpubArchive&&) noexcept = default;
    ~EpubArchive();

    // The entry's bytes as UTF-8 (invalid sequences become U+FFFD). Errors: "reading ZIP entry
    // {name}" (missing, encrypted, unsupported method, declared over a cap), "reading ZIP entry
    // body {name}" (damaged data, or inflating past a cap), over the reader's text.
    Result<std::string> read_entry(const std::string& name);

private:
    struct Closer {
        void operator()(zip* archive) const;
    };
    explicit EpubArchive(zip* archive) : m_archive(archive) {}

    std::unique_ptr<zip, Closer> m_archive;
    uint64_t m_read_total = 0;  // bytes inflated so far, for the book's cap
};

}  // namespace halvo
