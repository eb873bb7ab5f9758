// The system opener hands an address to the desktop's default handler without this process's
// secrets: a handler registered in a private XDG folder writes the environment it was given.
#include "platform/opener.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

TEST(SystemOpener, HandlerSeesNoSecretsOfThisProcess) {
    TempDir temp;
    const fs::path probe = temp / "probe.sh";
    const fs::path seen = temp / "env.txt";
    write_file(probe, "#!/bin/sh\nenv > '" + seen.string() + ".part' && mv '" + seen.string() + ".part' '" +
                          seen.string() + "'\n");
    ::chmod(probe.c_str(), 0755);
    write_file(temp / "data" / "applications" / "halvo-env-probe.desktop",
               "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + probe.string() +
                   " %u\nMimeType=x-scheme-handler/halvoprobe;\n");
    write_file(temp / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/halvoprobe=halvo-env-probe.desktop\n");
    // Before GIO first looks at the folders: it reads them once per process.
    ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (temp / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
    ::setenv("HALVO_OPENER_PROBE", "visible", 1);
    for (const char* name : {"HALVO_SECRETS_PASSPHRASE", "HALVO_TELEGRAM_BOT_TOKEN", "TELEGRAM_BOT_TOKEN"})
        ::setenv(name, "secret-value", 1);

    SystemOpener opener;
    ASSERT_OK(opener.open_url("halvoprobe://anything"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(seen)) << "the handler did not run";
    const std::string env = read_file(seen);
    EXPECT_NE(env.find("HALVO_OPENER_PROBE=visible"), std::string::npos);
    EXPECT_EQ(env.find("secret-value"), std::string::npos) << env;
}

}  // namespace
}  // namespace halvo::testing
