/*
 * Scoped resources and small file, text and polling helpers for tests. The two classes undo in
 * their destructors what their constructors did, so a test that returns early still cleans up.
 */
#include "support/test_support.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace halvo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this string holds the real path afterwards.
    std::string templ = (fs::temp_directory_path() / "halvo-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

TempDir::~TempDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string blank_temp_names(std::string_view text) {
    // Matches exactly eight lowercase hex digits, so "idea.12.tmp" stays as it is.
    static const std::regex random_part(R"(\.[0-9a-f]{8}\.tmp\b)");
    return std::regex_replace(std::string(text), random_part, ".*.tmp");
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    m_old_soft = limit.rlim_cur;
    // Ignored before the limit drops, so no write can meet the limit with the old handler in
    // place.
    m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes; the hard one stays, which lets the destructor raise it again
    // without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = m_old_soft;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, m_old_handler);
}

fs::path source_dir() {
    const char* dir = std::getenv("HALVO_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        // Checked after the condition, which is therefore tried at least once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace halvo::testing
