/*
 * Checks how a GPU is detected and what is switched off without one. has_gpu_render_node searches
 * a folder for render node names, and disable_unused_gl_without_gpu takes such an answer and sets
 * two environment variables. The environment belongs to the whole process, so the second test
 * saves both variables and puts them back.
 */
#include "platform/render_node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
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
            // A trailing slash asks for a folder; other names become empty files, so the name
            // decides here and no real device is needed.
            if (name.ends_with('/')) std::filesystem::create_directories(dir / "dri" / name);
            else testing::write_file(dir / "dri" / name, "");
        }
        EXPECT_EQ(has_gpu_render_node(dir / "dri"), c.gpu) << ::testing::PrintToString(c.entries);
    }
    testing::TempDir dir;
    // A folder that does not exist counts as having no GPU.
    EXPECT_FALSE(has_gpu_render_node(dir / "missing"));
}

// Keeps unset (nullopt) apart from set but empty, and copies the text because a later setenv may
// invalidate the pointer from getenv.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env_value(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// Without a GPU both GL set-ups are turned off, a value the user gave wins, and with a GPU the
// environment stays as it was.
TEST(RenderNode, UnusedGlIsTurnedOffOnlyWithoutAGpu) {
    using Env = std::optional<std::string>;
    struct Case {
        bool gpu;
        Env gdk_before, webkit_before;
        Env gdk_after, webkit_after;
    };
    // {} means unset and "" means set but empty. In the third case the empty GDK_GL counts as the
    // user's value and stays, while the unset WebKit variable still becomes "1": each is decided
    // on its own.
    const std::vector<Case> cases = {
        {false, {}, {}, "disable", "1"},
        {false, "gles", "0", "gles", "0"},
        {false, "", {}, "", "1"},
        {true, {}, {}, {}, {}},
        {true, "gles", {}, "gles", {}},
    };
    const Env saved_gdk = env_value("GDK_GL"), saved_webkit = env_value("WEBKIT_DISABLE_DMABUF_RENDERER");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "gpu " << c.gpu << ", GDK_GL " << c.gdk_before.value_or("(unset)")
                                          << ", WEBKIT_DISABLE_DMABUF_RENDERER " << c.webkit_before.value_or("(unset)"));
        set_env_value("GDK_GL", c.gdk_before);
        set_env_value("WEBKIT_DISABLE_DMABUF_RENDERER", c.webkit_before);
        disable_unused_gl_without_gpu(c.gpu);
        // EXPECT rather than ASSERT, so a failed case still reaches the restore after the loop.
        EXPECT_EQ(env_value("GDK_GL"), c.gdk_after);
        EXPECT_EQ(env_value("WEBKIT_DISABLE_DMABUF_RENDERER"), c.webkit_after);
    }
    set_env_value("GDK_GL", saved_gdk);
    set_env_value("WEBKIT_DISABLE_DMABUF_RENDERER", saved_webkit);
}

}  // namespace
}  // namespace halvo
