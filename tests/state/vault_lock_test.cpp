/*
 * Checks who may own a vault: a system lock on .halvo/owner.lock decides, and the JSON record in
 * that file tells others who holds it. A file that nobody has locked is taken over whatever its
 * record says, while a locked one is refused and left as it was. Child processes hold the lock
 * where a real second owner is needed. Other tests cover missing vaults, lock paths that are not
 * regular files, moving a claim from one vault to another, and the form of the record.
 */
#include "state/vault_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/held_in_child.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A separate process that holds the lock on `path` until destroyed.
struct LockHolder : testing::HeldInChild {
    explicit LockHolder(const std::filesystem::path& path)
        : HeldInChild([&] {
              // The folder may not exist yet, and open with O_CREAT makes the file but not its
              // parents.
              std::filesystem::create_directories(path.parent_path());
              // Left open: the lock is held until the child ends.
              const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
              // O_TRUNC is not used above, so a record already in the file survives the child's
              // lock.
              return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
          }) {}
};

// Gives the id of a process that has ended. waitpid reaps the child, as an unreaped one would
// still count as existing, and _exit keeps it from running the test program's own exit work.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Builds a record with a fixed time, so that tests can compare the text exactly.
std::string record_for(pid_t pid, const char* executable = "halvo") {
    return vault_ownership_record_text(static_cast<uint32_t>(pid), std::string(executable), "2026-01-01T00:00:00+00:00");
}

// No process holds a lock on these files, so even a record naming a live process must not keep the
// vault from being taken.
TEST(VaultLock, StaleFilesAreTakenOverWhateverTheySay) {
    struct Case {
        const char* name;
        std::string content;
        const char* stderr_line;  // expected report, "" for none
    };
    pid_t dead = dead_pid();
    const Case cases[] = {
        {"dead pid", record_for(dead), nullptr},
        {"own pid", record_for(::getpid()), nullptr},
        {"recycled pid (a live unrelated process)", record_for(::getppid(), "not-halvo"), nullptr},
        {"garbage", "{not json", "Removed stale vault lock owned by unknown (pid unknown).\n"},
        {"empty object", "{}", "Removed stale vault lock owned by unknown (pid unknown).\n"},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir vault;
        auto path = vault / ".halvo" / "owner.lock";
        write_file(path, c.content);
        ::testing::internal::CaptureStderr();
        auto lock = acquire_vault_lock(vault.path());
        // Fetched before the result is checked, because a failing ASSERT would leave the test with
        // standard error still captured.
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_OK(lock);
        // A null line leaves the report unchecked, while "" demands that nothing was written, as
        // for the empty file.
        if (c.stderr_line) {
            EXPECT_EQ(err, c.stderr_line);
        }
        auto record = parse_vault_ownership_record(read_file(path));
        ASSERT_OK(record);
        // The old content must be gone: the file now names this process.
        EXPECT_EQ(record->pid, static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(record->owner, "desktop");
    }
}

TEST(VaultLock, DeadOwnerIsNamedOnStandardError) {
    TempDir vault;
    pid_t dead = dead_pid();
    write_file(vault / ".halvo" / "owner.lock", record_for(dead));
    ::testing::internal::CaptureStderr();
    auto lock = acquire_vault_lock(vault.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_OK(lock);
    // The owner and the pid come from the old record, so it has to be read before the new one
    // replaces it.
    EXPECT_EQ(err, "Removed stale vault lock owned by desktop (pid " + std::to_string(dead) + ").\n");
}

TEST(VaultLock, LiveHolderRefusesWithTheFileContent) {
    TempDir vault;
    auto path = vault / ".halvo" / "owner.lock";
    // 4242 is just text in the record. The child that holds the lock has another pid, and the
    // refusal must quote the file as it is.
    write_file(path, record_for(4242));
    LockHolder holder(path);
    auto lock = acquire_vault_lock(vault.path());
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(), "vault is already owned by another Halvo process (" + record_for(4242) + ")");
    EXPECT_EQ(read_file(path), record_for(4242));  // left untouched
}

TEST(VaultLock, SecondClaimInTheSameProcessIsRefusedAndReleaseFreesTheVault) {
    TempDir vault;
    auto first = acquire_vault_lock(vault.path());
    ASSERT_OK(first);
    auto path = first.value()->path();
    std::string content = read_file(path);
    // The first claim's lock also stands against a second open in the same process, so a vault
    // cannot be claimed twice here.
    auto second = acquire_vault_lock(vault.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "vault is already owned by another Halvo process (" + content + ")");

    // Destroying the lock object removes the file as well, so the path was copied out beforehand.
    first.value().reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_OK(acquire_vault_lock(vault.path()));
}

TEST(VaultLock, AMissingVaultIsNeitherCreatedNorClaimed) {
    TempDir root;
    auto lock = acquire_vault_lock(root / "deep" / "vault");
    ASSERT_OK(lock);
    // Success with a null lock means that there was nothing to claim, so callers must check the
    // pointer before using it.
    EXPECT_EQ(lock.value(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(root / "deep"));
}

// Tries a link to a file, a dangling link and a FIFO in turn at the same path; the first two are
// removed to make room for the next.
TEST(VaultLock, ALockFileThatIsNoRegularFileIsRefusedAndLeftAlone) {
    TempDir vault;
    std::filesystem::create_directories(vault / ".halvo");
    write_file(vault / "target.md", "keep me");
    const auto path = vault / ".halvo" / "owner.lock";
    const std::string refusal = path.string() + " is not a regular file";
    {
        std::filesystem::create_symlink(vault / "target.md", path);
        auto lock = acquire_vault_lock(vault.path());
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error().message(), refusal);
        // Taking the lock through the link would have replaced the note's text with a record.
        EXPECT_EQ(read_file(vault / "target.md"), "keep me");
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        // Removes the link itself and not the file it points to.
        std::filesystem::remove(path);
    }
    {
        std::filesystem::create_symlink(vault / "missing", path);  // a dangling link is not created through
        auto lock = acquire_vault_lock(vault.path());
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error().message(), refusal);
        EXPECT_FALSE(std::filesystem::exists(vault / "missing"));
        std::filesystem::remove(path);
    }
    {
        // A plain open of a FIFO for reading or for writing blocks until the other end is opened,
        // so the file's kind has to be found out without such an open.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // must not hang the start
        auto lock = acquire_vault_lock(vault.path());
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error().message(), refusal);
    }
}

TEST(VaultClaim, MovesAndReleases) {
    TempDir root;
    std::filesystem::create_directories(root / "a");
    std::filesystem::create_directories(root / "b");
    VaultClaim claim;
    ASSERT_OK(claim.claim(root / "a"));
    EXPECT_EQ(claim.lock_path(), root / "a" / ".halvo" / "owner.lock");
    // The child creates b's .halvo folder and lock file itself, so b is in use before the claim
    // tries to move there.
    LockHolder holder(root / "b" / ".halvo" / "owner.lock");
    auto refused = claim.claim(root / "b");
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 matches at the start only; the rest of the message quotes the lock
    // file, which is empty here.
    EXPECT_EQ(refused.error().message().rfind("Failed to start Halvo because the vault is in use: vault is already owned", 0), 0u);
    EXPECT_EQ(claim.lock_path(), root / "a" / ".halvo" / "owner.lock");  // the old claim stays
    claim.release();
    // After the release there is no path at all, and the file in a is gone.
    EXPECT_EQ(claim.lock_path(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(root / "a" / ".halvo" / "owner.lock"));
}

TEST(VaultLock, WritesACompactRecord) {
    TempDir root;
    auto vault = root / "vault";
    std::filesystem::create_directories(vault);
    auto lock = acquire_vault_lock(vault);
    ASSERT_OK(lock);
    EXPECT_EQ(lock.value()->path(), vault / ".halvo" / "owner.lock");
    std::string text = read_file(lock.value()->path());
    // Fixes the order of the first fields. The check stops before the executable's value, which
    // depends on where the tests run.
    std::string prefix = "{\"owner\":\"desktop\",\"pid\":" + std::to_string(::getpid()) + ",\"executable\":";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find(",\"acquiredAt\":\""), std::string::npos);
    // The time ends with a UTC offset and is the last field before the closing brace.
    EXPECT_NE(text.find("+00:00\"}"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(VaultLock, RecordReading) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Unknown keys and a null pid are accepted. A repeated key, a pid in quotes, a negative pid,
    // text after the object and an array are refused, and so is 4294967296, which is one more than
    // 32 unsigned bits can hold.
    const Case cases[] = {
        {R"({"owner":"desktop","pid":12,"executable":null,"extra":[1]})", true},
        {R"({"pid":null})", true},
        {R"({"pid":1,"pid":2})", false},
        {R"({"pid":"12"})", false},
        {R"({"pid":-1})", false},
        {R"({"pid":4294967296})", false},
        {R"({} x)", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_vault_ownership_record(c.text).ok(), c.ok);
    }
    auto record = parse_vault_ownership_record(R"({"owner":"desktop","pid":12})");
    ASSERT_OK(record);
    EXPECT_EQ(record->pid, 12u);
    // A key that is missing reads as no value and is not an error.
    EXPECT_EQ(record->executable, std::nullopt);
}

}  // namespace
}  // namespace halvo
