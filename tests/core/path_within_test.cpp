// The containment check that keeps reads and writes inside the vault: whole components only; and
// the lexical "same place" check that keeps a move from treating a note's own path as occupied.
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

TEST(LexicallySamePath, EqualAfterNormalisationOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    };
    const Case cases[] = {
        {"Daily/2026-01-02.md", "Daily/2026-01-02.md", true},
        {"Daily/./2026-01-02.md", "Daily/2026-01-02.md", true},
        {"Daily//2026-01-02.md", "Daily/2026-01-02.md", true},
        {"Old/../Daily/2026-01-02.md", "Daily/2026-01-02.md", true},
        {"/v/Daily/a.md", "/v/Daily/b.md", false},
        {"Daily/a.md", "daily/a.md", false},  // case counts
        {"Daily/", "Daily", false},           // a trailing separator stays a component
        {"", "", true},
        {"", ".", false},
        {"Caf\xC3\xA9.md", "Cafe\xCC\x81.md", false},  // bytes, not Unicode normal forms
        {"link/a.md", "target/a.md", false},  // nothing is resolved on disk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(lexically_same_path(c.a, c.b), c.want);
        EXPECT_EQ(lexically_same_path(c.b, c.a), c.want);
    }
}

}  // namespace
}  // namespace halvo
