// Shared helpers for the C++ tests: a temporary folder, file reading and writing, and assertions
// on Result values.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/result.h"

namespace halvo::testing {

// A fresh folder under $TMPDIR, removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
// Writes the file, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// `text` with the random part of each atomic write's temporary name ("idea.1f3a9c0b.tmp") shown as
// "*" ("idea.*.tmp"), so an error that names one can be compared whole.
std::string blank_temp_names(std::string_view text);

// Writes past `bytes` into any file fail with EFBIG, as on a full disk, while the object lives
// (SIGXFSZ, which would end the process, is ignored meanwhile). Process-wide: one at a time.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long m_old_soft = 0;
    void (*m_old_handler)(int) = nullptr;
};

// The source tree (from HALVO_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();

// Polls a condition that nothing announces (a file filling, a process group emptying) every few
// milliseconds, at most 60 s (a cold start of a helper on a loaded 2-core machine can take tens of
// seconds); answers whether it came true.
bool eventually(const std::function<bool()>& done);

}  // namespace halvo::testing

#define ASSERT_OK(expr)                                                                     \
    do {                                                                                    \
        const auto& _r = (expr);                                                            \
        ASSERT_TRUE(_r.ok()) << #expr << " failed: " << _r.error().to_string();             \
    } while (0)

#define EXPECT_OK(expr)                                                                     \
    do {                                                                                    \
        const auto& _r = (expr);                                                            \
        EXPECT_TRUE(_r.ok()) << #expr << " failed: " << _r.error().to_string();             \
    } while (0)

#define HALVO_CONCAT_INNER(a, b) a##b
#define HALVO_CONCAT(a, b) HALVO_CONCAT_INNER(a, b)

// Unwraps a Result in a test body, failing the test (and returning) on error.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
    ASSERT_OK_AND_ASSIGN_IMPL(HALVO_CONCAT(_halvo_result_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)                                           \
    auto tmp = (expr);                                                                      \
    ASSERT_TRUE(tmp.ok()) << #expr << " failed: " << tmp.error().to_string();               \
    lhs = std::move(tmp).release_value()
