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

// Without a GPU, keeps GTK and WebKit's window side from setting up GL that windows painting
// without compositing never use: GDK's GLX probe at display opening and WebKit's DMA-BUF renderer.
// Each loaded the software GL driver on the way to the page's load; without them a launch
// reached its first painted page about 100 ms sooner here, with the same pixels. Sets GDK_GL=disable and WEBKIT_DISABLE_DMABUF_RENDERER=1, each only when the environment
// has no value for it already; with a GPU, changes nothing. Both must be set before GTK starts,
// so init_gtk calls it first. Child processes inherit them.
void disable_unused_gl_without_gpu(bool gpu);

}  // namespace halvo
