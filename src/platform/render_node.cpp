/*
 * Detects a render node by file name alone and, when told there is no GPU, presets environment
 * variables without overwriting existing ones.
 */
#include "platform/render_node.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace halvo {

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
    std::error_code error;
    // Passing an error_code makes a missing directory an ordinary false instead of an exception.
    std::filesystem::directory_iterator entries(dri_dir, error);
    if (error) return false;
    for (const auto& entry : entries) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
}

void disable_unused_gl_without_gpu(bool gpu) {
    if (gpu) return;
    ::setenv("GDK_GL", "disable", 0);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace halvo
