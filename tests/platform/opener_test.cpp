// The system opener hands an address, or a file by its type, to the desktop's default handler
// without this process's secrets: handlers registered in a private XDG folder write what they got.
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

TEST(SystemOpener, HandlersSeeNoSecretsAndFilesOpenByTheirType) {
    TempDir temp;
    const fs::path probe = temp / "probe.sh";
    const fs::path seen = temp / "env.txt";
    write_file(probe, "#!/bin/sh\nenv > '" + seen.string() + ".part' && mv '" + seen.string() + ".part' '" +
                          seen.string() + "'\n");
    ::chmod(probe.c_str(), 0755);
    write_file(temp / "data" / "applications" / "halvo-env-probe.desktop",
               "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + probe.string() +
                   " %u\nMimeType=x-scheme-handler/halvoprobe;\n");
    const fs::path file_probe = temp / "file-probe.sh";
    const fs::path opened = temp / "opened.txt";
    write_file(file_probe, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".part' && mv '" + opened.string() +
                               ".part' '" + opened.string() + "'\n");
    ::chmod(file_probe.c_str(), 0755);
    write_file(temp / "data" / "applications" / "halvo-file-probe.desktop",
               "[Desktop Entry]\nType=Application\nName=File probe\nExec=" + file_probe.string() +
                   " %u\nMimeType=application/pdf;\n");
    write_file(temp / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/halvoprobe=halvo-env-probe.desktop\n"
               "application/pdf=halvo-file-probe.desktop\n");
    // Before GIO first looks at the folders: it reads them once per process.
    ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    // The system's folders stay listed for the file-type database.
    ::setenv("XDG_DATA_DIRS", ((temp / "data").string() + ":/usr/share").c_str(), 1);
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

    write_file(temp / "My Report.pdf", "%PDF-1.4\n");
    ASSERT_OK(opener.open_file(temp / "My Report.pdf"));
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); })) << "the file's handler did not run";
    // A local file reaches the handler as its path.
    EXPECT_EQ(read_file(opened), (temp / "My Report.pdf").string());
}

}  // namespace
}  // namespace halvo::testing
