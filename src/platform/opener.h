// Handing an address to the system's default handler (browser, mail program ...).
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace halvo {

class Opener {
public:
    virtual ~Opener() = default;
    // May block (it talks to the desktop); call it off the main thread. Any thread.
    virtual Result<void> open_url(const std::string& url) = 0;
    // Opens a local file with its type's default application. Callers decide which files may be
    // opened (the page URL rule does not apply); by default nothing is opened.
    virtual Result<void> open_file(const std::filesystem::path& path);
};

// g_app_info_launch_default_for_uri, in a launch context without k_child_scrubbed_variables
// (core/process.h). Errors carry GLib's message.
class SystemOpener final : public Opener {
public:
    Result<void> open_url(const std::string& url) override;
    // The file's "file://" URI, launched as open_url does.
    Result<void> open_file(const std::filesystem::path& path) override;
};

// The addresses pages may hand to the opener: http, https, mailto and tel (scheme compared
// without regard to case). Anything else, such as file: or a custom scheme, could start a local
// program or open a local file on a page's say-so.
bool opener_allows_url(const std::string& url);

}  // namespace halvo
