// Opening the log at start-up. Each case runs in a child process because the sink and the
// environment variable are process-wide.
#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "dev_log/dev_log.h"
#include "dev_log/dev_log_setup.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(DevLogSetup, EnvValues) {
    struct Case { const char* value; bool want; };
    // White space around the value and the case of its letters do not count, so " TRUE " switches
    // the log on. White space inside does, so "t rue" leaves it off, as does any number here other
    // than 1.
    const Case cases[] = {
        {"1", true}, {"on", true}, {"yes", true}, {"true", true}, {" TRUE ", true}, {"\tOn\n", true},
        {"0", false}, {"2", false}, {"", false}, {"off", false}, {"truee", false}, {"t rue", false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(dev_log_env_enabled(std::string_view(c.value)), c.want);
    }
    // A variable that is not set counts as off, the same as an empty one.
    EXPECT_FALSE(dev_log_env_enabled(std::nullopt));
}

// Runs `body` in a child; the child exits 0 when its expectations hold.
#define IN_CHILD(body) EXPECT_EXIT({ body; std::exit(::testing::Test::HasFailure() ? 1 : 0); }, ::testing::ExitedWithCode(0), "")

TEST(DevLogSetup, UnsetVariableDisablesAndIsSetToZero) {
    TempDir dir;
    // Failed expectations are recorded in the child alone. The macro turns them into exit code 1,
    // which is what the parent can see; changes to the environment end with the child too.
    IN_CHILD({
        ::unsetenv("HALVO_DEV_LOG");
        EXPECT_FALSE(open_dev_log(dir.path()));
        EXPECT_STREQ(std::getenv("HALVO_DEV_LOG"), "0");
        EXPECT_FALSE(dev_log_enabled());
        EXPECT_FALSE(fs::exists(dir / "logs"));
    });
}

// Only a missing variable is filled in with 0. A value that does not enable the log, such as "2",
// is left as the user set it.
TEST(DevLogSetup, OtherValueDisablesAndIsKept) {
    TempDir dir;
    IN_CHILD({
        ::setenv("HALVO_DEV_LOG", "2", 1);
        EXPECT_FALSE(open_dev_log(dir.path()));
        EXPECT_STREQ(std::getenv("HALVO_DEV_LOG"), "2");
    });
}

TEST(DevLogSetup, EnabledOpensAppendsAndLogsStart) {
    TempDir dir;
    // The file exists beforehand, so the test can tell appending from starting afresh: the old
    // line must still be at position 0, with the start line somewhere after it.
    write_file(dir / "logs" / "halvo-dev.log", "older line\n");
    IN_CHILD({
        ::setenv("HALVO_DEV_LOG", " TRUE ", 1);
        EXPECT_TRUE(open_dev_log(dir.path()));
        EXPECT_STREQ(std::getenv("HALVO_DEV_LOG"), " TRUE ");
        auto text = read_file(dir / "logs" / "halvo-dev.log");
        EXPECT_EQ(text.rfind("older line\n", 0), 0u);
        EXPECT_NE(text.find(" INFO dev_log.started path=" + (dir / "logs" / "halvo-dev.log").string() +
                            " profile=release\n"),
                  std::string::npos)
            << text;
    });
}

TEST(DevLogSetup, RotationThreshold) {
    TempDir dir;
    auto log = dir / "halvo-dev.log";
    auto rotated = dir / "halvo-dev.log.1";
    // A file of exactly the limit stays where it is; rotation needs at least one byte more.
    write_file(log, std::string(k_dev_log_rotate_bytes, 'a'));
    rotate_dev_log_if_oversized(log);
    EXPECT_EQ(fs::file_size(log), k_dev_log_rotate_bytes);
    EXPECT_FALSE(fs::exists(rotated));

    // An older rotation is already in place. The size of k_dev_log_rotate_bytes + 1 found
    // afterwards shows that it was replaced, not added to, and the log's own name is free again.
    write_file(rotated, "old rotation");
    write_file(log, std::string(k_dev_log_rotate_bytes + 1, 'b'));
    rotate_dev_log_if_oversized(log);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(rotated), k_dev_log_rotate_bytes + 1);

    rotate_dev_log_if_oversized(dir / "missing.log");  // nothing to do, nothing reported
}

TEST(DevLogSetup, UncreatableLogFolderIsReportedAndLeavesLogClosed) {
    TempDir dir;
    // With a plain file under the name "logs", creating the folder fails with "Not a directory".
    write_file(dir / "logs", "a file where the folder should be");
    // The child's exit code says that the call returned false and the log is closed. The pattern
    // is matched against its stderr and allows one report with nothing around it.
    EXPECT_EXIT(
        {
            ::setenv("HALVO_DEV_LOG", "1", 1);
            bool opened = open_dev_log(dir.path());
            std::exit(opened || dev_log_enabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^\\[halvo:dev-log\\] failed to create log dir: Not a directory\n$");
}

}  // namespace
}  // namespace halvo
