// Choosing an agent's distribution and searching for command-line tools: PATH, the login shell,
// the version managers' folders.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "acp_installer/cli_tools.h"
#include "acp_test_env.h"
#include "secure_storage/secret_env.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_executable;
using testing::write_file;

// Builds an agent that offers just the requested distributions. Passing std::nullopt leaves the
// binary field absent, while an empty map leaves it present with no platform in it; the cases
// below use both. The two package names differ so that a mix-up of runners shows.
RegistryAgent agent_with(std::optional<std::map<std::string, BinaryDistribution>> binary, bool npx, bool uvx) {
    RegistryAgent agent{.id = "a", .name = "A", .version = "1", .description = "d",
                        .repository = {}, .website = {}, .icon = {}, .distribution = {}};
    agent.distribution.binary = std::move(binary);
    if (npx) agent.distribution.npx = PackageDistribution{.package = "npx-pkg", .args = {"--acp"}, .env = {{"K", "V"}}};
    if (uvx) agent.distribution.uvx = PackageDistribution{.package = "uvx-pkg", .args = {}, .env = {}};
    return agent;
}

TEST(CurrentPlatformDistribution, PrefersThisPlatformsArchiveThenNpxThenUvx) {
    const BinaryDistribution archive{.archive = "https://h/a.tgz", .cmd = "a", .args = {"x"}, .env = {}};
    using Binary = std::map<std::string, BinaryDistribution>;
    struct Case {
        const char* name;
        RegistryAgent agent;
        // An empty value means that no distribution of the agent fits this platform.
        std::optional<DistributionKind> want;
    };
    // The rows for another platform work only while k_platform_key is something other than
    // `darwin-x86_64`; on that platform the same rows would resolve to the archive.
    const Case cases[] = {
        {"archive for this platform and npx", agent_with(Binary{{std::string(k_platform_key), archive}}, true, false),
         DistributionKind::Binary},
        {"archive for another platform and npx", agent_with(Binary{{"darwin-x86_64", archive}}, true, false), DistributionKind::Npx},
        {"archive for another platform only", agent_with(Binary{{"darwin-x86_64", archive}}, false, false), std::nullopt},
        {"empty binary map and uvx", agent_with(Binary{}, false, true), DistributionKind::Uvx},
        {"npx and uvx", agent_with(std::nullopt, true, true), DistributionKind::Npx},
        {"nothing", agent_with(std::nullopt, false, false), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = current_platform_distribution(c.agent);
        ASSERT_EQ(resolved.has_value(), c.want.has_value());
        // A case that wants nothing ends here, because the checks below dereference both
        // optionals.
        if (!resolved) continue;
        EXPECT_EQ(resolved->kind, *c.want);
        // The archive and its arguments must come from the map entry under this platform's key,
        // and the key itself is reported back.
        if (resolved->kind == DistributionKind::Binary) {
            EXPECT_EQ(resolved->platform_key, k_platform_key);
            EXPECT_EQ(resolved->archive, archive.archive);
            EXPECT_EQ(resolved->args, archive.args);
        }
        if (resolved->kind == DistributionKind::Npx) {
            EXPECT_EQ(resolved->package, "npx-pkg");
            EXPECT_EQ(resolved->env.at("K"), "V");
        }
    }
}

TEST(CompareVersionNames, DigitsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        // The exact result, -1, 0 or 1, not merely its sign.
        int want;
    };
    // As text, `18` would sort before `9`, and `1.10` before `1.9`; the numeric comparison
    // reverses both. Further rules fixed here: a leading `v` on both sides changes nothing, a name
    // that is a prefix of the other is smaller, `lts` ranks above a number, and `20.01` ranks just
    // below `20.1` although the numbers are equal, so distinct names do not tie.
    const Case cases[] = {{"18.0.0", "9.1.0", 1}, {"v18.0.0", "v9.1.0", 1}, {"1.10.0", "1.9.9", 1},
                          {"1.2", "1.2.0", -1},   {"2.0.0", "2.0.0", 0},     {"lts", "20.1.0", 1},
                          {"20.01", "20.1", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_version_names(c.a, c.b), c.want);
        // Swapping the arguments must flip the result, which sorting or picking a maximum by this
        // comparison depends on.
        EXPECT_EQ(compare_version_names(c.b, c.a), -c.want);
    }
}

// Points HOME, PATH and SHELL into a temporary folder, so a search meets the files a test laid out
// and a scripted shell instead of the machine's own tools. The fake shell's canned answers and its
// call log live together in m_shell_dir.
class ToolSearch : public ::testing::Test {
protected:
    ToolSearch() {
        m_home = m_temp / "home";
        m_shell_dir = m_temp / "shell";
        fs::create_directories(m_shell_dir);
        m_env.set("SHELL", testing::write_fake_shell(m_shell_dir).string());
        m_env.set("HOME", "");
        m_env.set("PATH", "");
        reset();
    }
    // A fresh HOME, an empty PATH and a shell that knows nothing.
    void reset() {
        // Wiping HOME removes the version managers' folders of the previous case. The loop below
        // keeps the shell script but deletes its answers and the call log, so recorded calls start
        // from nothing again. PATH then names a folder that is not created here.
        fs::remove_all(m_home);
        fs::create_directories(m_home);
        for (const auto& entry : fs::directory_iterator(m_shell_dir))
            if (entry.path().filename() != "fake-shell") fs::remove(entry.path());
        ::setenv("HOME", m_home.c_str(), 1);
        ::setenv("PATH", (m_temp / "empty").c_str(), 1);
    }
    // Sets what the fake shell prints and its exit code for one flag: `-lc` gives the files
    // `-lc.out` and `-lc.code` in its folder.
    void shell_answers(const char* flag, const std::string& output, int code) {
        write_file(m_shell_dir / (std::string(flag) + ".out"), output);
        write_file(m_shell_dir / (std::string(flag) + ".code"), std::to_string(code));
    }
    // A missing log reads as an empty string, so a search that ended before asking the shell
    // compares equal to "".
    std::string shell_calls() {
        return fs::exists(m_shell_dir / "calls") ? testing::read_file(m_shell_dir / "calls") : std::string();
    }

    testing::ScopedEnv m_env;
    TempDir m_temp;
    fs::path m_home;
    fs::path m_shell_dir;
};

TEST_F(ToolSearch, FollowsTheSearchOrder) {
    struct Case {
        const char* name;
        // A fixed name cannot be given for a path that is known only once arrange has run, so null
        // defers to its result.
        const char* tool;  // null: the expected path itself
        std::function<std::string()> arrange;  // answers the expected path, "" for none
        // The expected log, one line per call with the flag and the tool, in call order. It also
        // proves which stages were not reached.
        const char* shell_calls;
    };
    // The lambdas capture these locals by reference; they are declared before the table and
    // outlive its use in the loop.
    const fs::path home = m_home;
    const fs::path temp = m_temp.path();
    const Case cases[] = {
        {"an absolute path that does not exist", "/no/such/npx", [] { return std::string(); }, ""},
        {"an absolute path that exists", nullptr,
         [&] {
             write_executable(temp / "tools" / "npx", "");
             return (temp / "tools" / "npx").string();
         },
         ""},
        {"second PATH folder; a folder counts", "npx",
         [&] {
             // `p1` is not created, so the search has to pass over a missing PATH folder and go on
             // to `p2`.
             fs::create_directories(temp / "p2" / "npx");
             ::setenv("PATH", ((temp / "p1").string() + ":" + (temp / "p2").string()).c_str(), 1);
             return (temp / "p2" / "npx").string();
         },
         ""},
        {"login shell prints a blank line first", "npx",
         [&] {
             // The first line holds only spaces and is skipped; the second loses its surrounding
             // spaces and the carriage return.
             shell_answers("-lc", "  \n  /opt/node/bin/npx  \r\n", 0);
             return std::string("/opt/node/bin/npx");
         },
         "-lc npx\n"},
        {"login shell fails, interactive answers", "npx",
         [&] {
             // The non-zero exit code makes this path worthless even though it was printed, so the
             // interactive shell is asked next.
             shell_answers("-lc", "/wrong/npx\n", 1);
             shell_answers("-ic", "/right/npx\n", 0);
             return std::string("/right/npx");
         },
         "-lc npx\n-ic npx\n"},
        {"asdf before nvm", "npx",
         [&] {
             // Both managers hold an npx, so the answer shows which is looked at first. The shell
             // is asked with both flags before either folder counts.
             write_executable(home / ".asdf" / "shims" / "npx", "");
             write_executable(home / ".nvm" / "versions" / "node" / "v20.0.0" / "bin" / "npx", "");
             return (home / ".asdf" / "shims" / "npx").string();
         },
         "-lc npx\n-ic npx\n"},
        {"nvm picks the greatest version by number", "npx",
         [&] {
             // By text `9.1.0` would win over `18.0.0`. The folder `99.0.0` is greater still, but
             // is passed over because it has no npx.
             write_executable(home / ".nvm" / "versions" / "node" / "9.1.0" / "bin" / "npx", "");
             write_executable(home / ".nvm" / "versions" / "node" / "18.0.0" / "bin" / "npx", "");
             fs::create_directories(home / ".nvm" / "versions" / "node" / "99.0.0");  // no npx inside
             return (home / ".nvm" / "versions" / "node" / "18.0.0" / "bin" / "npx").string();
         },
         "-lc npx\n-ic npx\n"},
        {"uvx is sought in mise's node folders too", "uvx",
         [&] {
             write_executable(home / ".local" / "share" / "mise" / "installs" / "node" / "20" / "bin" / "uvx", "");
             return (home / ".local" / "share" / "mise" / "installs" / "node" / "20" / "bin" / "uvx").string();
         },
         "-lc uvx\n-ic uvx\n"},
        {"HOME unset hides the version managers", "npx",
         [&] {
             // The tool exists on disk, yet without HOME there is no base folder from which to
             // reach it.
             write_executable(home / ".volta" / "bin" / "npx", "");
             ::unsetenv("HOME");
             return std::string();
         },
         "-lc npx\n-ic npx\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: reset would delete what arrange creates, and the tool may be the path
        // that arrange returns.
        reset();
        const std::string want = c.arrange();
        const std::string tool = c.tool ? c.tool : want;
        EXPECT_EQ(locate_cli_tool(tool).value_or(""), want);
        EXPECT_EQ(shell_calls(), c.shell_calls);
    }
}

TEST_F(ToolSearch, AShellThatHangsIsKilledAndTheSearchGoesOn) {
    // The login shell is made to hang while the interactive one has an answer, so a result can
    // come only from a search that gave up on the first call.
    write_file(m_shell_dir / "-lc.hang", "");
    shell_answers("-ic", "/from/interactive/npx\n", 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(locate_cli_tool("npx").value_or(""), "/from/interactive/npx");
    // A loose upper bound for a slow machine; it shows that the wait ends, not how long the time
    // limit is.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(ToolSearch, OneSearchObjectAsksTheShellOncePerTool) {
    CliToolSearch search;
    // Fills in just the kind and the package, leaving the other fields empty.
    const auto runner = [](DistributionKind kind, std::string package) {
        return ResolvedDistribution{.kind = kind, .platform_key = {}, .archive = {}, .cmd = {},
                                    .package = std::move(package), .args = {}, .env = {}};
    };
    const ResolvedDistribution npx = runner(DistributionKind::Npx, "p");
    const ResolvedDistribution uvx = runner(DistributionKind::Uvx, "p");
    const ResolvedDistribution binary = runner(DistributionKind::Binary, "");
    // Repeating the questions on one object shows that a failed lookup is remembered too. A binary
    // distribution needs no runner and gives no message.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(require_package_runner(npx, search).value_or(""),
                  "Node.js is required because this ACP agent is distributed through npx.");
        EXPECT_EQ(require_package_runner(uvx, search).value_or(""),
                  "uv is required because this ACP agent is distributed through uvx.");
        EXPECT_FALSE(require_package_runner(binary, search));
    }
    // Two tools with two flags make four calls; without the memory, three rounds would have logged
    // twelve.
    EXPECT_EQ(shell_calls(), "-lc npx\n-ic npx\n-lc uvx\n-ic uvx\n");
    write_executable(m_temp / "bin" / "npx", "");
    ::setenv("PATH", (m_temp / "bin").c_str(), 1);
    // Called without the search object, the check looks afresh and finds the npx just put on PATH,
    // so the earlier failure does not carry over.
    EXPECT_FALSE(require_package_runner(npx));
}

}  // namespace
}  // namespace halvo
