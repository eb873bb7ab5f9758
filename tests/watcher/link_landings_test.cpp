// The entries a link's way to its target looks up, over real links in a temporary folder.
#include "watcher/link_landings.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(LinkLandings, EachEntryOnTheWayToTheTargetThroughOtherLinksUpToTheFirstMissingOne) {
    struct Case {
        const char* name;
        const char* link;    // below the case's folder, which holds "out/x" and these links
        const char* target;  // as written in the link
        std::vector<std::pair<const char*, const char*>> tail;  // the last landings: folder, name
    };
    const Case cases[] = {
        {"relative, missing", "l", "out/x/gone/deeper", {{"", "out"}, {"out", "x"}, {"out/x", "gone"}}},
        {"up and over", "v/l", "../out/x", {{"", "out"}, {"out", "x"}}},
        {"through another link", "l", "m/x", {{"", "m"}, {"", "out"}, {"out", "x"}}},
        {"a loop ends", "l", "k", {{"", "l"}, {"", "k"}, {"", "l"}}},
    };
    TempDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = fs::canonical(temp.path()) / c.name;
        fs::create_directories(base / "out" / "x");
        fs::create_directories(base / "v");
        fs::create_directory_symlink("out", base / "m");
        fs::create_directory_symlink("l", base / "k");
        fs::create_directory_symlink(c.target, base / c.link);
        auto landings = link_landings(base / c.link);
        std::vector<LinkLanding> want;
        for (const auto& [folder, name] : c.tail) want.push_back({*folder ? base / folder : base, name});
        ASSERT_GE(landings.size(), want.size());
        EXPECT_EQ(std::vector<LinkLanding>(landings.end() - ptrdiff_t(want.size()), landings.end()), want);
    }
    EXPECT_TRUE(link_landings(temp / "not-a-link").empty());
}

}  // namespace
}  // namespace halvo
