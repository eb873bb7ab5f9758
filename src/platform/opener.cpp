/*
 * Hands URLs to the desktop's default application through GIO, with the scrubbed variables removed
 * from the child's environment. A file takes the same path once turned into a URI.
 * opener_allows_url is a separate check that open_url does not make, so callers with page input
 * must call it first.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <cctype>
#include <memory>

#include "core/handles.h"
#include "core/process.h"

namespace halvo {

namespace {

using LaunchContext = std::unique_ptr<GAppLaunchContext, Freer<g_object_unref>>;

// The handler starts as our child: the same secrets the process launcher withholds stay here too.
LaunchContext scrubbed_launch_context() {
    LaunchContext context(g_app_launch_context_new());
    // unsetenv needs a terminated string, which a string_view does not promise, hence the copy.
    for (std::string_view name : k_child_scrubbed_variables)
        g_app_launch_context_unsetenv(context.get(), std::string(name).c_str());
    return context;
}

}  // namespace

Result<void> SystemOpener::open_url(const std::string& url) {
    GError* error = nullptr;
    LaunchContext context = scrubbed_launch_context();
    if (!g_app_info_launch_default_for_uri(url.c_str(), context.get(), &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return Error(text);
    }
    return {};
}

Result<void> Opener::open_file(const std::filesystem::path&) { return Error("opening files is not supported"); }

Result<void> SystemOpener::open_file(const std::filesystem::path& path) {
    using File = std::unique_ptr<GFile, Freer<g_object_unref>>;
    File file(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    std::string text = uri ? uri : "";
    g_free(uri);
    if (text.empty()) return Error("no URI for " + path.string());
    return open_url(text);
}

bool opener_allows_url(const std::string& url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("mailto:", 0) == 0 ||
           lower.rfind("tel:", 0) == 0;
}

}  // namespace halvo
