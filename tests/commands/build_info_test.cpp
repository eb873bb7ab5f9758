/*
 * Checks the build information that get_build_info answers and the one-line fingerprint made from
 * it. The first test runs the command and checks the form of the real values, which differ from
 * build to build. The second uses fixed values, so the exact text can be compared.
 */
#include "commands/build_info.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "core/regex.h"
#include "support/test_support.h"

namespace halvo {
namespace {

TEST(BuildInfo, AnswersEightMembersInOrderAndTheSameTextTwice) {
    CommandTable table;
    register_build_info_commands(table);
    testing::TestApp t;
    Answer first = t.call(table, "get_build_info");
    ASSERT_EQ(first.kind, Answer::Kind::Resolve) << first.text;
    // The answer holds a build time, so a value taken at the moment of the call could differ here.
    EXPECT_EQ(t.call(table, "get_build_info"), first);

    auto parsed = nlohmann::ordered_json::parse(first.text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "profile", "gitCommit", "gitDirty", "builtAt", "sourceRoot",
                                              "manifestDir", "fingerprint"}));
    EXPECT_TRUE(parsed["gitDirty"].is_boolean());
    EXPECT_EQ(parsed["version"], std::string(PROJECT_VERSION_FOR_TEST));
    EXPECT_TRUE(Regex::must(R"(^[0-9]+\.[0-9]+\.[0-9]+$)").is_match(parsed["version"].get<std::string>()));
    EXPECT_TRUE(Regex::must("^[0-9a-f]{7}$").is_match(parsed["gitCommit"].get<std::string>()));
    EXPECT_TRUE(Regex::must(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").is_match(parsed["builtAt"].get<std::string>()));
    // The added slash makes the match end at a folder boundary: "/srcs/app" does not lie under
    // "/src".
    EXPECT_TRUE(parsed["manifestDir"].get<std::string>().starts_with(parsed["sourceRoot"].get<std::string>() + "/"));
    EXPECT_EQ(parsed["fingerprint"], build_fingerprint(build_info()));
}

TEST(BuildInfo, FingerprintAndEscaping) {
    // The source root holds quotes and a backslash, which the JSON text below must escape.
    BuildInfo info{"0.1.112", "release", "abc1234", false, "2026-04-29T08:15:30Z", "/src/\"q\"\\b", "/src/app"};
    EXPECT_EQ(build_fingerprint(info), "v0.1.112 | release | abc1234 | 2026-04-29T08:15:30Z");
    // A dirty tree adds "-dirty" to the commit in the fingerprint, while gitCommit itself stays
    // abc1234.
    info.gitDirty = true;
    EXPECT_EQ(build_fingerprint(info), "v0.1.112 | release | abc1234-dirty | 2026-04-29T08:15:30Z");
    EXPECT_EQ(dump_compact(to_json(info)),
              R"({"version":"0.1.112","profile":"release","gitCommit":"abc1234","gitDirty":true,)"
              R"("builtAt":"2026-04-29T08:15:30Z","sourceRoot":"/src/\"q\"\\b","manifestDir":"/src/app",)"
              R"("fingerprint":"v0.1.112 | release | abc1234-dirty | 2026-04-29T08:15:30Z"})");
}

}  // namespace
}  // namespace halvo
