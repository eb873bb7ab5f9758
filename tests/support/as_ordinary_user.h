// Work done as an ordinary user, for checks that root's rights would pass: root may write a
// read-only file, so a refusal can only be seen under another id. A forked child takes the ids of
// "nobody" when this process is root (keeps its own otherwise), runs the work and hands back its
// answer as text.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace halvo::testing {

// The ids the child runs with: nobody's (65534) under root, else this process's own.
inline uid_t ordinary_uid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
inline gid_t ordinary_gid() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

// Whether a file can belong to someone other than the ordinary user (only root can give it away).
inline bool can_give_files_away() { return ::geteuid() == 0; }

// Gives `path` and everything below it (links not followed) to the ordinary user, so the child
// can use a fixture root made. Does nothing when this process is not root.
inline void hand_to_ordinary_user(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    (void)!::lchown(path.c_str(), ordinary_uid(), ordinary_gid());
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        (void)!::lchown(it->path().c_str(), ordinary_uid(), ordinary_gid());
}

// Runs `work` in a forked child under the ordinary user's ids and answers the text it returned;
// none when the child could not take the ids or did not finish. The child ends with _exit, so
// nothing of the test's own state is torn down twice.
inline std::optional<std::string> run_as_ordinary_user(const std::function<std::string()>& work) {
    int answer[2];
    if (::pipe(answer) != 0) return std::nullopt;
    const uid_t uid = ordinary_uid();
    const gid_t gid = ordinary_gid();
    const bool root = ::geteuid() == 0;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(answer[0]);
        if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(1);
        const std::string text = work();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(answer[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(1);
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// For a stretch of a test in this process: gives `tree` to the ordinary user and takes its
// effective ids until destroyed, for every thread (glibc applies seteuid to all of them). Does
// nothing when this process is not root: it already runs as an ordinary user who owns `tree`.
class OrdinaryUser {
public:
    explicit OrdinaryUser(const std::filesystem::path& tree) : m_root(::geteuid() == 0) {
        if (!m_root) return;
        hand_to_ordinary_user(tree);
        EXPECT_EQ(::setegid(ordinary_gid()), 0);
        EXPECT_EQ(::seteuid(ordinary_uid()), 0);
    }
    ~OrdinaryUser() {
        if (!m_root) return;
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

private:
    bool m_root;
};

// Whether the ordinary user may write in `folder`: a test skips when the folders above its
// temporary one are closed to that user.
inline bool ordinary_user_can_write(const std::filesystem::path& folder) {
    auto answer = run_as_ordinary_user(
        [&] { return std::string(::access(folder.c_str(), W_OK | X_OK) == 0 ? "yes" : "no"); });
    return answer == "yes";
}

}  // namespace halvo::testing
