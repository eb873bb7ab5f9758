// Installing registry agents: archives of every kind and single files fetched from a local HTTPS
// service, package agents through a fake npx, progress events, and hostile registry values.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp_installer/managed_install.h"
#include "acp_service.h"
#include "acp_test_env.h"
#include "archive_fixtures.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// The defaults describe an installable agent, so a test names only the values it varies.
// registry_with reads an empty archive or npx as "not offered"; with both empty the agent gets an
// empty distribution object.
struct AgentSpec {
    std::string id = "agent";
    std::string version = "1.0.0";
    std::string archive{};  // binary distribution for this platform when set
    std::string cmd = "./bin/agent";
    std::string npx{};  // npx package when set
};

// Builds the registry's JSON text from the specs, in their order. The args and env are fixed here,
// so tests can look for "--acp" and MODE=acp in a binary install's record, or "--stdio" in an npx
// one.
std::string registry_with(const std::vector<AgentSpec>& agents) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : agents) {
        nlohmann::json distribution = nlohmann::json::object();
        // The entry is filed under the platform key of the running build, so the same tests hold
        // on whichever platform they are compiled for. In nlohmann's braces a list becomes an
        // object only if its elements are pairs starting with a string: {"--acp"} stays an array,
        // while {{"MODE", "acp"}} becomes an object.
        if (!a.archive.empty())
            distribution["binary"][std::string(k_platform_key)] = {
                {"archive", a.archive}, {"cmd", a.cmd}, {"args", {"--acp"}}, {"env", {{"MODE", "acp"}}}};
        if (!a.npx.empty()) distribution["npx"] = {{"package", a.npx}, {"args", {"--stdio"}}, {"env", {{"K", "V"}}}};
        list.push_back({{"id", a.id}, {"name", "Agent " + a.id}, {"version", a.version}, {"description", "d"},
                        {"distribution", distribution}});
    }
    return nlohmann::json{{"version", "r1"}, {"agents", list}}.dump();
}

// Returns the permission bits with set-id and sticky bits but without the file type, so comparing
// with 0755 also fails if a special bit is set. stat follows symlinks. If it fails, the zeroed
// struct gives 0, which does not match the mode expected below.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Gives each test its own temporary tree and HTTPS service. Installs go below data, while the
// sibling folder "outside" holds a sentinel that no install may change.
class ManagedInstall : public ::testing::Test {
protected:
    ManagedInstall() {
        // Just a path: the folder is not created here, so a test can tell from its absence that a
        // refused install wrote nothing.
        data = m_temp / "data";
        testing::write_file(m_temp / "outside" / "keep.txt", "sentinel");
        // Hashed before an install can run; outside_untouched() compares against this value.
        m_before = testing::tree_hash(m_temp / "outside");
        // The machine's own Node.js must not decide a result. PATH names a single folder that is
        // missing until a test puts a fake npx there, SHELL is a program that merely fails, and
        // HOME lies in the temporary tree.
        m_env.set("SHELL", "/bin/false");
        m_env.set("HOME", (m_temp / "home").string());
        m_env.set("PATH", (m_temp / "bin").string());
    }
    // Runs one install and keeps its progress as "phase percent message" lines. The list is
    // cleared first, so events describes the latest call alone, and stays empty when an install is
    // refused before reporting progress.
    Result<ManagedInstallRecord> install(const std::string& id) {
        events.clear();
        return run_managed_acp_install(data, id, [this](const AcpInstallProgress& p) {
            events.push_back(p.phase + " " + std::to_string(p.percent) + " " + p.message);
        });
    }
    bool outside_untouched() const { return testing::tree_hash(m_temp / "outside") == m_before; }

    // Members are destroyed in reverse order, so the environment object goes after the service and
    // the temporary folder.
    testing::ScopedEnv m_env;
    testing::TempDir m_temp;
    testing::AcpService service;
    fs::path data;
    std::vector<std::string> events;
    std::string m_before;
};

// Whole lines in the format install() builds, so a comparison covers phase, percentage and wording
// at once.
const std::string k_start = "download 0 Starting ACP agent download\u2026";
const std::string k_extract = "extract 100 Extracting ACP agent\u2026";
const std::string k_complete = "complete 100 ACP agent is ready to use.";

// Serves the same small program in several packagings and expects the same installed result from
// each: a normalized command path, mode 0755, a record, and no leftovers.
TEST_F(ManagedInstall, InstallsEveryArchiveKindAndSingleFiles) {
    const fs::path source = m_temp / "src";
    testing::write_file(source / "bin" / "agent", "#!/bin/sh\necho agent\n");
    testing::write_file(source / "share" / "readme", "r");
    // The archiving tools, and bzip2 behind tar, come from the system's PATH.
    const std::string from = "cd '" + source.string() + "' && PATH=/usr/bin:/bin && ";
    ASSERT_EQ(std::system((from + "zip -qr '" + (m_temp / "a.zip").string() + "' bin share").c_str()), 0);
    ASSERT_EQ(std::system((from + "tar czf '" + (m_temp / "a.tar.gz").string() + "' bin share").c_str()), 0);
    ASSERT_EQ(std::system((from + "tar cf '" + (m_temp / "a.tar").string() + "' bin share").c_str()), 0);
    ASSERT_EQ(std::system((from + "tar cjf '" + (m_temp / "a.tar.bz2").string() + "' bin share").c_str()), 0);
    // The entry is stored as 0644, yet the check below wants 0755, so the execute bits must come
    // from the install and not from the archive.
    testing::write_zip(m_temp / "libzip.zip", {{Kind::File, "bin/agent", "#!/bin/sh\necho agent\n", 0644}});
    struct Case {
        const char* id;
        // Empty means the bare script is served as a single file instead of an archive.
        std::string file;     // served
        // This part picks the unpacking method, so one tar.gz can be tested under two suffixes. It
        // may carry a query, which is cut off when the file is registered with the service.
        std::string url_name; // the archive URL's last part
        const char* cmd;
    };
    // "agent.ZIP" shows that the suffix is matched without regard to case, and ".//bin/agent" that
    // the command path is normalized. "agent.zip?token=1" does not end in ".zip": its body is a
    // plain script and must be installed as a single file, placed where cmd says.
    const Case cases[] = {
        {"zip", "a.zip", "agent.ZIP", "./bin/agent"},
        {"libzip", "libzip.zip", "agent.zip", ".//bin/agent"},
        {"targz", "a.tar.gz", "agent.tar.gz", "bin/agent"},
        {"tgz", "a.tar.gz", "agent.tgz", "bin/agent"},
        {"tar", "a.tar", "agent.tar", "bin/agent"},
        {"tarbz2", "a.tar.bz2", "agent.tar.bz2", "bin/agent"},
        {"single", "", "agent-linux", "bin/agent"},
        {"zip-with-query", "", "agent.zip?token=1", "agent"},
    };
    std::vector<AgentSpec> agents;
    for (const auto& c : cases) {
        const std::string body = c.file.empty() ? std::string("#!/bin/sh\necho agent\n") : testing::read_file(m_temp / c.file);
        // Without a '?' find returns npos and substr keeps the whole name. "agent.zip?token=1" is
        // registered as "zip-with-query/agent.zip", while the agent's URL keeps the query.
        service.set_file(std::string(c.id) + "/" + c.url_name.substr(0, c.url_name.find('?')), body);
        agents.push_back({.id = c.id, .archive = service.file_url(std::string(c.id) + "/" + c.url_name), .cmd = c.cmd});
    }
    service.set_registry(registry_with(agents));
    // The installs share one data folder and pile up, which the count of records after the loop
    // depends on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_OK_AND_ASSIGN(auto record, install(c.id));
        const fs::path folder = data / "acp" / "agents" / c.id / "1.0.0";
        // The expected path is spelled out clean, because the record's strings are compared
        // exactly: "./bin/agent" and ".//bin/agent" must both come back as bin/agent under the
        // version folder.
        const fs::path command = std::string_view(c.cmd) == "agent" ? folder / "agent" : folder / "bin" / "agent";
        EXPECT_EQ(record.command, command.string());
        EXPECT_EQ(record.executablePath, command.string());
        EXPECT_EQ(record.distribution, "binary");
        EXPECT_EQ(record.args, std::vector<std::string>{"--acp"});
        EXPECT_EQ(record.env.at("MODE"), "acp");
        // The time is written in UTC with a numeric offset, not with "Z".
        EXPECT_TRUE(record.installedAt.ends_with("+00:00"));
        EXPECT_EQ(testing::read_file(command), "#!/bin/sh\necho agent\n");
        EXPECT_EQ(mode_of(command), 0755u);
        // The download's name is made from id and version, here for example "zip-1.0.0.download",
        // and must be gone once the install succeeds.
        EXPECT_FALSE(fs::exists(data / "acp" / "downloads" / (std::string(c.id) + "-1.0.0.download")));
        // How many download events arrive is left open, so only the first and the last two are
        // compared. This assertion also keeps size() - 2 below from wrapping around. Single files
        // report the extract step too.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), k_start);
        EXPECT_EQ(events[events.size() - 2], k_extract);
        EXPECT_EQ(events.back(), k_complete);
        for (const auto& entry : fs::directory_iterator(data / "acp" / "agents" / c.id))
            EXPECT_EQ(entry.path().filename(), "1.0.0") << "no staging folder is left";
    }
    // One record per case: a later install must add to the stored records without displacing
    // earlier ones.
    ASSERT_OK_AND_ASSIGN(auto records, read_managed_installs(data));
    EXPECT_EQ(records.size(), std::size(cases));
}

// An id and a version of a file name's full length name the install's folders; the download,
// staging and retired names made from them were longer and the install failed.
TEST_F(ManagedInstall, TheLongestIdAndVersionInstallAndReinstall) {
    // 255 bytes is the usual limit for one file name on Linux. Joined as in "zip-1.0.0.download",
    // these two would need 255 + 1 + 255 + 9 = 520 bytes, so temporary names cannot simply contain
    // both.
    const std::string id(255, 'i');
    const std::string version(255, '9');
    service.set_file("long/agent-linux", "#!/bin/sh\necho agent\n");
    service.set_registry(registry_with({{.id = id, .version = version, .archive = service.file_url("long/agent-linux")}}));
    const fs::path agent = data / "acp" / "agents" / id;
    // The checks run after each round, so something left by the first install cannot be hidden by
    // the second.
    for (int round = 0; round < 2; ++round) {  // the second retires the first
        SCOPED_TRACE(round);
        ASSERT_OK_AND_ASSIGN(auto record, install(id));
        EXPECT_EQ(record.command, (agent / version / "bin" / "agent").string());
        EXPECT_EQ(testing::read_file(agent / version / "bin" / "agent"), "#!/bin/sh\necho agent\n");
        for (const auto& entry : fs::directory_iterator(agent))
            EXPECT_EQ(entry.path().filename(), version) << "no staging or retired folder is left";
        // The whole folder is checked, since the download's name is not predictable here. is_empty
        // throws for a missing path, so the folder itself has to remain.
        EXPECT_TRUE(fs::is_empty(data / "acp" / "downloads"));
    }
}

TEST_F(ManagedInstall, ProgressFollowsTheAnnouncedLength) {
    // Must be big enough to arrive in several pieces: the sized case below needs at least two
    // download events between the first and the last two.
    const std::string body(200000, 'x');
    service.set_file("sized/agent", body);
    service.set_file("unsized/agent", body, true);
    service.set_registry(registry_with({{.id = "sized", .archive = service.file_url("sized/agent"), .cmd = "agent"},
                                        {.id = "unsized", .archive = service.file_url("unsized/agent"), .cmd = "agent"}}));
    // Without an announced length there is no total to take a percentage of, so nothing is
    // reported between start and extraction.
    ASSERT_OK(install("unsized"));
    EXPECT_EQ(events, (std::vector<std::string>{k_start, k_extract, k_complete}));

    ASSERT_OK(install("sized"));
    ASSERT_GT(events.size(), 4u);
    int last = 0;
    // Skips the start event and the closing extract and complete. With five events it visits
    // indexes 1 and 2. Writing i + 2 < size() avoids subtracting from an unsigned size.
    for (size_t i = 1; i + 2 < events.size(); ++i) {
        ASSERT_TRUE(events[i].starts_with("download ")) << events[i];
        EXPECT_TRUE(events[i].ends_with(" Downloading ACP agent\u2026"));
        // "download " is nine characters long and stoi stops at the next blank, so "download 42
        // Downloading..." gives 42.
        const int percent = std::stoi(events[i].substr(9));
        // Equal neighbours are allowed: two pieces may round to the same percentage, but it must
        // not go back.
        EXPECT_GE(percent, last);
        EXPECT_LE(percent, 100);
        last = percent;
    }
    // The full 100 has to be reported as a download event, before extraction begins.
    EXPECT_EQ(last, 100);
}

TEST_F(ManagedInstall, PackageAgentsRecordTheRunnerAndAPinnedPackage) {
    // An empty executable is enough for the install to accept it as the runner.
    testing::write_executable(m_temp / "bin" / "npx", "");
    // The first package has no version and receives the registry's 2.1.0; the second brings its
    // own 1.9.0, which wins over the registry's.
    service.set_registry(registry_with({{.id = "p", .version = "2.1.0", .npx = "@scope/agent"},
                                        {.id = "pinned", .version = "2.1.0", .npx = "agent@1.9.0"}}));
    ASSERT_OK_AND_ASSIGN(auto record, install("p"));
    EXPECT_EQ(record.distribution, "npx");
    EXPECT_EQ(record.command, (m_temp / "bin" / "npx").string());
    // The order matters to npx: its own flag first, then the package, then the agent's arguments
    // from the registry. An option placed after the package goes to the agent.
    EXPECT_EQ(record.args, (std::vector<std::string>{"--yes", "@scope/agent@2.1.0", "--stdio"}));
    // Nothing is unpacked for a package agent, so there is no executable path, and the sole event
    // is the completion.
    EXPECT_EQ(record.executablePath, std::nullopt);
    EXPECT_EQ(events, std::vector<std::string>{k_complete});
    ASSERT_OK_AND_ASSIGN(auto pinned, install("pinned"));
    EXPECT_EQ(pinned.args[1], "agent@1.9.0");

    // PATH now leads to no npx. The earlier successful install of "p" must not hide that: the
    // runner is looked up again.
    fs::remove(m_temp / "bin" / "npx");
    auto missing = install("p");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Node.js is required because this ACP agent is distributed through npx.");
}

// A version is appended only to a bare name. Whatever already carries a version, an address or
// extras must come back unchanged.
TEST(PinnedPackage, PinsOnlyPlainPackageNames) {
    struct Case {
        const char* package;
        DistributionKind kind;
        const char* want;
    };
    const Case cases[] = {
        {"agent", DistributionKind::Npx, "agent@3.0"},
        {"@scope/agent", DistributionKind::Npx, "@scope/agent@3.0"},
        {"@scope/agent@2", DistributionKind::Npx, "@scope/agent@2"},
        {"agent@latest", DistributionKind::Npx, "agent@latest"},
        {"github:user/repo", DistributionKind::Npx, "github:user/repo"},
        {"https://host/pkg.tgz", DistributionKind::Npx, "https://host/pkg.tgz"},
        {"tool", DistributionKind::Uvx, "tool@3.0"},
        {"tool==1.0", DistributionKind::Uvx, "tool==1.0"},
        {"tool[extra]", DistributionKind::Uvx, "tool[extra]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        EXPECT_EQ(pinned_package(c.package, "3.0", c.kind), c.want);
    }
}

TEST_F(ManagedInstall, RefusesRegistryValuesThatWouldLeaveTheAgentsFolder) {
    // The archive is valid and can be fetched, so in the rows that use it the refusal must come
    // from the registry value itself.
    testing::write_tar(m_temp / "ok.tgz", {{Kind::File, "bin/agent", "x", 0755}});
    service.set_file("ok.tgz", testing::read_file(m_temp / "ok.tgz"));
    const std::string url = service.file_url("ok.tgz");
    // This file exists, so a check that merely asked whether the command is there would accept it.
    const std::string outside = (m_temp / "outside" / "keep.txt").string();
    struct Case {
        AgentSpec agent;
        std::string message;
    };
    const Case cases[] = {
        {{.id = "..", .archive = url}, "ACP agent id `..` cannot be used as a folder name"},
        {{.id = "a/b", .archive = url}, "ACP agent id `a/b` cannot be used as a folder name"},
        {{.id = "v", .version = "../x", .archive = url}, "ACP agent version `../x` cannot be used as a folder name"},
        {{.id = "abs", .archive = url, .cmd = outside}, "ACP agent command `" + outside + "` must lie inside its install folder"},
        {{.id = "up", .archive = url, .cmd = "../../../outside/keep.txt"},
         "ACP agent command `../../../outside/keep.txt` must lie inside its install folder"},
        {{.id = "plain-http", .archive = "http://127.0.0.1:1/a.tgz"}, "Managed ACP installs only allow HTTPS binary archives."},
        {{.id = "caps", .archive = "HTTPS://127.0.0.1:1/a.tgz"}, "Managed ACP installs only allow HTTPS binary archives."},
    };
    std::vector<AgentSpec> agents;
    for (const auto& c : cases) agents.push_back(c.agent);
    // The bad entries share one registry that still loads; a refusal concerns just the agent being
    // installed.
    service.set_registry(registry_with(agents));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent.id);
        auto result = install(c.agent.id);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
        // No event means the refusal came before the download was announced. As data is shared by
        // the loop, the missing agents folder also shows that no earlier row created it.
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(fs::exists(data / "acp" / "agents"));
        EXPECT_TRUE(outside_untouched());
    }
    auto unknown = install("nobody");
    EXPECT_EQ(unknown.error().message(), "ACP registry agent `nobody` was not found");
}

// Installs a good agent, then replaces what its URL serves and reinstalls. Each failure must leave
// the first install's files and record as they were.
TEST_F(ManagedInstall, AFailedReinstallLeavesThePreviousInstallUsable) {
    testing::write_tar(m_temp / "good.tgz", {{Kind::File, "bin/agent", "good", 0755}});
    // A well-formed archive without bin/agent: it unpacks without error and fails at the later
    // check for the command.
    testing::write_tar(m_temp / "bad.tgz", {{Kind::File, "bin/other", "bad", 0755}});
    // The acceptable entry comes first, so content that could replace the good file may already be
    // unpacked when the second entry is refused.
    testing::write_tar(m_temp / "hostile.tgz", {{Kind::File, "bin/agent", "evil", 0755}, {Kind::File, "../../x", "evil"}});
    // "pw" reads as a name inside, but "up" leads to the top of the unpacked folder.
    testing::write_tar(m_temp / "links.tgz", {{Kind::File, "bin/agent", "evil", 0755},
                                              {Kind::Symlink, "x/y/up", "../..", 0777},
                                              {Kind::Symlink, "pw", "x/y/up/../../../etc/passwd", 0777}});
    service.set_file("good.tgz", testing::read_file(m_temp / "good.tgz"));
    service.set_registry(registry_with({{.id = "a", .archive = service.file_url("good.tgz")}}));
    ASSERT_OK_AND_ASSIGN(auto record, install("a"));
    const fs::path folder = data / "acp" / "agents" / "a" / "1.0.0";

    struct Case {
        const char* served;  // the archive now served under the same URL; null: none (404)
        std::string message;  // how the answer begins
    };
    // For links.tgz, read as text, x/y/up/../../../etc/passwd is etc/passwd inside the folder. On
    // disk "up" already leads to the top, so the three ".." steps climb three levels above it.
    const Case cases[] = {
        {"bad.tgz", "Managed ACP install finished, but the expected command `./bin/agent` was not found inside " + folder.string()},
        {"hostile.tgz", "extracting tar.gz archive into "},
        {"links.tgz", "extracting tar.gz archive into "},
        {nullptr, "ACP agent archive request failed for " + service.file_url("good.tgz")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.served ? c.served : "nothing served");
        // Changes what the service hands out, not the local good.tgz. The registry entry and its
        // URL stay the same, as with a real reinstall.
        if (c.served) service.set_file("good.tgz", testing::read_file(m_temp / c.served));
        else service.remove_file("good.tgz");
        auto failed = install("a");
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().message().starts_with(c.message)) << failed.error().message();
        EXPECT_EQ(testing::read_file(folder / "bin" / "agent"), "good");
        // Uses the record of the first install, which must still describe a working agent after
        // the failure.
        EXPECT_TRUE(managed_install_usable(record));
        // back() needs a non-empty list, so these failures have to come after the first progress
        // event, unlike the refused registry values above.
        EXPECT_NE(events.back(), k_complete) << "no event reports a failure";
        EXPECT_TRUE(outside_untouched());
        // Names are collected first, so a mismatch prints the whole folder. Equality requires the
        // version folder to exist and to be alone.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(folder.parent_path())) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<fs::path>{"1.0.0"}) << "what was unpacked is removed";
    }
}

}  // namespace
}  // namespace halvo
