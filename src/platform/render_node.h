// Whether the machine offers the web views a GPU.
//
// WebKit composites a page on the GPU through a DRM render node ("/dev/dri/renderD128"). Without
// one (a virtual machine, a remote or virtual display) its compositing runs on software GL: setting
// that up and drawing the first frame of a window took most of a second here, where its plain
// painting took about a tenth of that. The windows then paint without compositing.
#pragma once

#include <filesystem>

namespace halvo {

// True when `dri_dir` holds an entry whose name begins "renderD"; false when it holds none, is
// missing or cannot be read. Safe from any thread.
bool has_gpu_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace halvo
