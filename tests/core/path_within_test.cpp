// The containment check that keeps reads and writes inside the vault: whole components only.
#include "core/path_within.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(PathWithin, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool want;
    };
    const Case cases[] = {
        {"/v", "/v", true},
        {"/v/assets", "/v", true},
        {"/v/assets/a/b.png", "/v/assets", true},
        {"/v2/assets", "/v", false},    // a shared prefix is no containment
        {"/va", "/v", false},
        {"/", "/v", false},             // the folder's parent
        {"/v", "/v/assets", false},
        {"/w/assets", "/v", false},
        {"v/a", "v", true},             // relative paths compare the same way
        {"v/a", "/v", false},
        {"/v/../etc", "/v", true},      // nothing is normalised: callers pass canonical paths
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(path_within(c.path, c.folder), c.want);
    }
}

}  // namespace
}  // namespace halvo
