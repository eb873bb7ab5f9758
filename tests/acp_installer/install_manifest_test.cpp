// The managed-install manifest: its file form, upserts, usability and uninstalls.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "acp_installer/install_manifest.h"
#include "acp_test_env.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A minimal npx record in which the id and name vary; both optional fields are absent, so they
// appear as null in the file.
ManagedInstallRecord record(std::string agent_id, std::string name) {
    return ManagedInstallRecord{.agentId = std::move(agent_id),
                                .name = std::move(name),
                                .version = "1",
                                .distribution = "npx",
                                .command = "/usr/bin/npx",
                                .args = {},
                                .env = {},
                                .executablePath = std::nullopt,
                                .installedAt = "2026-01-01T00:00:00+00:00",
                                .validatedAt = std::nullopt};
}

TEST(InstallManifest, UpsertKeepsOneRecordPerAgentSortedByName) {
    TempDir data;
    ASSERT_OK(upsert_managed_install(data.path(), record("b", "Beta")));
    // The same id with a new version must replace the stored record instead of adding a second
    // one, which the version check on records[2] confirms.
    auto again = record("b", "Beta");
    again.version = "2";
    ASSERT_OK(upsert_managed_install(data.path(), again));
    ASSERT_OK(upsert_managed_install(data.path(), record("a", "Alpha")));
    ASSERT_OK(upsert_managed_install(data.path(), record("c", "Al")));
    ASSERT_OK_AND_ASSIGN(auto records, read_managed_installs(data.path()));
    // Four upserts leave three records. Names decide the order, `Al`, `Alpha`, `Beta`, which gives
    // the ids c, a, b, neither the order of insertion nor that of the ids.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].agentId, "c");
    EXPECT_EQ(records[1].agentId, "a");
    EXPECT_EQ(records[2].version, "2");
    const std::string text = testing::read_file(managed_installs_path(data.path()));
    // The exact text is part of the contract: two-space indentation, a fixed field order starting
    // with the agent id, null for absent values and no newline at the end.
    EXPECT_TRUE(text.starts_with("{\n  \"installs\": [\n    {\n      \"agentId\": \"c\",\n      \"name\": \"Al\",")) << text;
    EXPECT_NE(text.find("\"executablePath\": null,\n      \"installedAt\": \"2026-01-01T00:00:00+00:00\",\n"
                        "      \"validatedAt\": null\n    }"),
              std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
}

TEST(InstallManifest, ReadingToleratesOnlyWhatTheFormAllows) {
    TempDir data;
    const fs::path path = managed_installs_path(data.path());
    struct Case {
        const char* text;
        size_t records;  // or the parse error when npos
    };
    // A missing list counts as empty and unknown keys are ignored at both levels. A record without
    // installedAt, a repeated key inside a record and a top level that is not an object fail the
    // whole read.
    const Case cases[] = {
        {"{}", 0},
        {R"({"installs":[],"other":1})", 0},
        {R"({"installs":[{"agentId":"a","name":"A","version":"1","distribution":"npx","command":"c","installedAt":"t","x":1}]})", 1},
        {R"({"installs":[{"agentId":"a","name":"A","version":"1","distribution":"npx","command":"c"}]})", std::string::npos},
        {R"({"installs":[{"agentId":"a","agentId":"b","name":"A","version":"1","distribution":"npx","command":"c","installedAt":"t"}]})",
         std::string::npos},
        {"[]", std::string::npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::write_file(path, c.text);
        auto records = read_managed_installs(data.path());
        if (c.records == std::string::npos) {
            ASSERT_FALSE(records.ok());
            // The outermost message names the file and is the same for each kind of malformed
            // content.
            EXPECT_EQ(records.error().message(), "parsing managed ACP installs at " + path.string());
        } else {
            ASSERT_OK(records);
            EXPECT_EQ(records->size(), c.records);
        }
    }
}

TEST(InstallManifest, UsabilityChecksWhatTheRecordPointsAt) {
    TempDir temp;
    testing::write_executable(temp / "npx", "");
    testing::write_executable(temp / "agent", "");
    // Which field is checked depends on the distribution: command for npx, executablePath for
    // binary. The binary record keeps the helper's default command, so its answer has to follow
    // the executable.
    auto npx = record("a", "A");
    npx.command = (temp / "npx").string();
    auto binary = record("b", "B");
    binary.distribution = "binary";
    binary.executablePath = (temp / "agent").string();
    auto odd = record("c", "C");
    // A distribution other than the known ones is unusable, whatever its command says.
    odd.distribution = "pip";
    EXPECT_TRUE(managed_install_usable(npx));
    EXPECT_TRUE(managed_install_usable(binary));
    EXPECT_FALSE(managed_install_usable(odd));
    // The record itself is unchanged here; usability follows the disk at the time of the call.
    fs::remove(temp / "agent");
    EXPECT_FALSE(managed_install_usable(binary));
    // A binary record without an executable path is refused as well, instead of falling back on
    // the command.
    binary.executablePath.reset();
    EXPECT_FALSE(managed_install_usable(binary));
}

TEST(InstallManifest, UninstallStaysInsideTheAgentsFolder) {
    TempDir temp;
    const fs::path data = temp / "data";
    testing::write_file(temp / "outside" / "keep.txt", "sentinel");
    testing::write_file(managed_acp_agents_dir(data) / "a" / "1.0" / "bin" / "agent", "x");
    // Two ways out of the folder are laid: a link nested inside an agent's folder, and below it an
    // agent's folder that is itself a link. Both lead to the sentinel file, which must survive.
    fs::create_directory_symlink(temp / "outside", managed_acp_agents_dir(data) / "a" / "1.0" / "link");
    fs::create_directory_symlink(temp / "outside", managed_acp_agents_dir(data) / "linked");
    ASSERT_OK(upsert_managed_install(data, record("a", "A")));
    // The upsert accepts an id that uninstall refuses, so this record can be used to show that a
    // refusal leaves the manifest alone.
    ASSERT_OK(upsert_managed_install(data, record("..", "Crafted")));

    // Joined to the agents folder, these ids would name its parent, the folder itself, a deeper
    // level or a sibling of it, not one direct child.
    for (const char* id : {"..", ".", "a/b", "", "../outside"}) {
        SCOPED_TRACE(id);
        auto refused = uninstall_managed_acp_agent(data, id);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "ACP agent id `" + std::string(id) + "` cannot be used as a folder name");
    }
    ASSERT_OK(uninstall_managed_acp_agent(data, "a"));
    // This id has no record, yet the call succeeds and removes the link without touching its
    // target.
    ASSERT_OK(uninstall_managed_acp_agent(data, "linked"));
    EXPECT_FALSE(fs::exists(managed_acp_agents_dir(data) / "a"));
    // symlink_status looks at the link itself; a plain exists would follow it and answer for the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(managed_acp_agents_dir(data) / "linked")));
    EXPECT_EQ(testing::read_file(temp / "outside" / "keep.txt"), "sentinel");
    ASSERT_OK_AND_ASSIGN(auto records, read_managed_installs(data));
    // Only the record of `a` was removed; the refused `..` is still there.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].agentId, "..");

    // Uninstalling an unknown agent from an empty data folder succeeds and still writes a
    // manifest, with an empty list.
    TempDir fresh;
    ASSERT_OK(uninstall_managed_acp_agent(fresh.path(), "never-installed"));
    EXPECT_EQ(testing::read_file(managed_installs_path(fresh.path())), "{\n  \"installs\": []\n}");
}

TEST(InstallManifest, UninstallRemovesFoldersNestedDeeperThanTheStackReaches) {
    // An archive, or the agent it unpacked, can nest folders far past the longest path. Removal
    // holds each level open while it empties it, so the test needs that many descriptors.
    constexpr rlim_t k_levels = 10000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // The extra 100 leaves room for descriptors the process holds besides the nested folders. A
    // lower hard limit skips the test, since the soft limit cannot be raised beyond it.
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < k_levels + 100)
        GTEST_SKIP() << "open-file limit " << files.rlim_max << " is below " << k_levels + 100;
    // Kept so that the last step can put the old soft limit back for the tests that follow in this
    // process.
    const rlimit before = files;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    TempDir temp;
    const fs::path data = temp / "data";
    testing::write_file(managed_acp_agents_dir(data) / "a" / "bin" / "agent", "x");
    int folder = ::open((managed_acp_agents_dir(data) / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Each level is made relative to the open parent, because the full path grows by two bytes per
    // level, about 20000 in the end, far beyond what a path argument may hold. The parent is
    // closed once its child is open, so building the tree needs few descriptors.
    for (rlim_t level = 0; level < k_levels; ++level) {
        ASSERT_EQ(::mkdirat(folder, "d", 0755), 0);
        int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        // Checked after the parent is closed, so a failed open does not leave that descriptor
        // behind.
        ASSERT_GE(next, 0);
        folder = next;
    }
    // A file at the very bottom makes the removal reach the last level before any folder can go.
    int file = ::openat(folder, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(folder);

    ASSERT_OK(uninstall_managed_acp_agent(data, "a"));
    EXPECT_FALSE(fs::exists(managed_acp_agents_dir(data) / "a"));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace halvo
