#include "platform/render_node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvo {
namespace {

TEST(RenderNode, OnlyARenderNodeCountsAsAGpu) {
    struct Case {
        std::vector<std::string> entries;
        bool gpu;
    };
    // A display-only card ("card0") cannot run a web view's compositing; nor can a name that only
    // contains the prefix.
    const std::vector<Case> cases = {
        {{}, false},
        {{"card0", "by-path/"}, false},
        {{"card0", "not-renderD128"}, false},
        {{"card0", "renderD128"}, true},
        {{"renderD129"}, true},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        std::filesystem::create_directories(dir / "dri");
        for (const auto& name : c.entries) {
            if (name.ends_with('/')) std::filesystem::create_directories(dir / "dri" / name);
            else testing::write_file(dir / "dri" / name, "");
        }
        EXPECT_EQ(has_gpu_render_node(dir / "dri"), c.gpu) << ::testing::PrintToString(c.entries);
    }
    testing::TempDir dir;
    EXPECT_FALSE(has_gpu_render_node(dir / "missing"));
}

}  // namespace
}  // namespace halvo
