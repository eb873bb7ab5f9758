// Installing a downloaded update into a prefix made by `cmake --install` of this build, as a
// restart into the update does, and what happens when the user cannot write that prefix.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/command_test_support.h"
#include "state/app_state.h"
#include "updater/desktop_updater.h"
#include "updater/update_fixture.h"

namespace halvo {
namespace {

using testing::read_file;
using testing::run_shell;

// Each test starts with a real installation in `prefix` and an update already downloaded and
// ready. The hooks only note their calls, so nothing is really stopped or restarted and `calls`
// shows the order.
class InstallUpdateTest : public ::testing::Test {
protected:
    InstallUpdateTest() : key(dir / "key"), env(server.endpoint(), key.public_key()) {
        const char* build = std::getenv("HALVO_BINARY_DIR");
        // The constructor uses EXPECT because the ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_NE(build, nullptr);
        EXPECT_EQ(run_shell(std::string("cmake --install '") + build + "' --prefix '" + prefix.string() + "' >/dev/null"), 0);
        t.app->states().manage(state);
        t.app->hooks().shutdown_sidecar = [this] { calls.push_back("shutdown_sidecar"); };
        t.app->hooks().restart_application = [this](const std::filesystem::path& executable) -> Result<void> {
            calls.push_back("restart " + executable.string());
            return {};
        };
        // The stand-in program records that it was started.
        std::string package = testing::make_package(
            dir / "pkg", {{"bin/halvo", "#!/bin/sh\necho started > '" + (dir / "started").string() + "'\n"},
                          {"lib/halvo/vec0.so", "new extension"}});
        server.offer("99.0.0", package, key.sign(package, "version:99.0.0"));
        auto status = run_desktop_update_check(*t.app, *state, false);
        EXPECT_TRUE(status.ok() && status->status == "ready");
    }

    testing::TempDir dir;
    std::filesystem::path prefix = dir / "prefix";
    testing::SigningKey key;
    testing::UpdateServer server;
    testing::UpdaterEnvironment env;
    testing::TestApp t;
    // The prefix to update follows from this path: the program lies in its `bin` folder.
    std::shared_ptr<DesktopUpdaterState> state = std::make_shared<DesktopUpdaterState>(prefix / "bin" / "halvo");
    std::vector<std::string> calls;
};

TEST_F(InstallUpdateTest, ReplacesTheInstalledFilesThenRestartsFromTheInstalledProgram) {
    // The package has no desktop file, so the installed one must come through unchanged.
    std::string desktop_file = read_file(prefix / "share" / "applications" / "halvo.desktop");
    ASSERT_TRUE(is_update_ready(*t.app));
    ASSERT_OK(restart_to_update(*t.app));
    // The sidecar is stopped before the restart, and the restart names the installed path, where
    // the new program now lies.
    EXPECT_EQ(calls, (std::vector<std::string>{"shutdown_sidecar", "restart " + (prefix / "bin" / "halvo").string()}));
    EXPECT_EQ(read_file(prefix / "lib" / "halvo" / "vec0.so"), "new extension");
    EXPECT_EQ(read_file(prefix / "share" / "applications" / "halvo.desktop"), desktop_file);
    EXPECT_FALSE(std::filesystem::exists(prefix / "bin" / ".halvo.halvo-update"));
    // Running the file shows that it was replaced and is still executable.
    EXPECT_EQ(run_shell("'" + (prefix / "bin" / "halvo").string() + "'"), 0);
    EXPECT_EQ(read_file(dir / "started"), "started\n");

    // Under way: no longer offered, and a second request does nothing.
    EXPECT_FALSE(is_update_ready(*t.app));
    ASSERT_OK(restart_to_update(*t.app));
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(InstallUpdateTest, APrefixTheUserCannotWriteFailsBeforeAnythingChanges) {
    std::string program = read_file(prefix / "bin" / "halvo");
    bool root = ::geteuid() == 0;
    if (root) {
        // The temporary folder is private to its owner; let the other user reach the prefix.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        // Permission bits do not hold root back, so the test acts as another user. The group goes
        // first, because without root's user id it could no longer be changed; the way back takes
        // the reverse order.
        ASSERT_EQ(::setegid(65534), 0);
        ASSERT_EQ(::seteuid(65534), 0);
    } else {
        // Creating or renaming a file needs write permission on its folder, so closing the folders
        // is enough. The empty name stands for the prefix itself.
        for (const char* folder : {"", "bin", "lib/halvo"}) std::filesystem::permissions(prefix / folder, std::filesystem::perms(0555));
    }
    // The result is kept and judged only after root's ids are back, so a failed assertion on it
    // cannot leave the process as the other user.
    auto installed = restart_to_update(*t.app);
    if (root) {
        ASSERT_EQ(::seteuid(0), 0);
        ASSERT_EQ(::setegid(0), 0);
    }
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message(), "Permission denied (os error 13)");
    // The refusal has to come before the sidecar is stopped, or the user would be left without it
    // and without an update.
    EXPECT_TRUE(calls.empty()) << "the sidecar keeps running";
    EXPECT_EQ(read_file(prefix / "bin" / "halvo"), program);
    EXPECT_TRUE(is_update_ready(*t.app)) << "the update can be tried again";
}

}  // namespace
}  // namespace halvo
