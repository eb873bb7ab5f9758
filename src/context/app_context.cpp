#include "context/app_context.h"

#include <algorithm>

namespace halvo {

namespace {

// The grants as plug-in|operation names. Only queries, dragging and maximise toggling of the
// window facility; nothing of the file system beyond an empty scope (the shell offers no file
// operations to pages at all).
const char* const k_granted_operations[] = {
    "autostart|disable",
    "autostart|enable",
    "autostart|is_enabled",
    "dialog|ask",
    "dialog|confirm",
    "dialog|message",
    "dialog|open",
    "dialog|save",
    "opener|open_url",
    "window|start_dragging",
    "window|toggle_maximize",
};

}  // namespace

AppContext build_app_context() {
    AppContext context;
    context.product_name = "Halvo";
    context.identifier = "app.halvo.desktop";
    context.security_policy = std::string(k_security_policy);
    context.package = {"Halvo", HALVO_VERSION, "halvo-desktop", HALVO_VERSION_MAJOR, HALVO_VERSION_MINOR, HALVO_VERSION_PATCH};
    context.deep_link_schemes = {"halvo"};
    context.external_binaries = {"halvo-sidecar", "yt-dlp"};
    context.capability.windows = {"main", "settings", "terminal-auth"};
    for (const char* op : k_granted_operations) context.capability.operations.emplace_back(op);
    std::sort(context.capability.operations.begin(), context.capability.operations.end());
    return context;
}

bool capability_allows(const Capability& capability, std::string_view window_label, std::string_view plugin,
                       std::string_view operation) {
    if (std::find(capability.windows.begin(), capability.windows.end(), window_label) == capability.windows.end()) {
        return false;
    }
    std::string key = std::string(plugin) + "|" + std::string(operation);
    return std::binary_search(capability.operations.begin(), capability.operations.end(), key);
}

}  // namespace halvo
