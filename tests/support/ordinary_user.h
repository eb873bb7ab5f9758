// A stretch of a test run as an ordinary user, so that file permission bits apply: CI runs as
// root, which may read and write any file whatever its mode.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace halvo::testing {

class OrdinaryUser {
public:
    static constexpr uid_t k_nobody = 65534;

    // When root: gives `tree` and everything in it (links not followed) to the user "nobody" and
    // takes that user's effective ids until destroyed, for every thread of the process. Otherwise
    // nothing changes: the test already runs as an ordinary user who owns `tree`.
    explicit OrdinaryUser(const std::filesystem::path& tree) : m_root(::geteuid() == 0) {
        if (!m_root) return;
        give(tree);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) give(entry.path());
        EXPECT_EQ(::setegid(k_nobody), 0);
        EXPECT_EQ(::seteuid(k_nobody), 0);
    }
    ~OrdinaryUser() {
        if (!m_root) return;
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

private:
    static void give(const std::filesystem::path& path) { EXPECT_EQ(::lchown(path.c_str(), k_nobody, k_nobody), 0) << path; }

    bool m_root;
};

}  // namespace halvo::testing
