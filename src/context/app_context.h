// The application's build-time context: identity, security policy, plug-in configuration and the
// one capability granted to the pages. Built once at start-up and read-only afterwards, so any
// thread may read it without locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// The scheme and host under which the shell serves the embedded pages. The deep-link scheme
// "halvo" stays free for links handed to the program.
inline constexpr std::string_view k_page_scheme = "halvo-app";
inline constexpr std::string_view k_page_host = "localhost";
inline constexpr std::string_view k_page_origin = "halvo-app://localhost";

// The pages' policy before nonces and hashes are added. No outside script origin: the renderer
// and sanitiser scripts are served from the application's own origin.
inline constexpr std::string_view k_security_policy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: https: data:; connect-src ipc:";

struct PackageInfo {
    std::string name;          // "Halvo"
    std::string version;       // the project's version in CMakeLists.txt, "0.1.0"
    std::string package_name;  // "halvo-desktop"
    int major = 0, minor = 0, patch = 0;
};

// Which plug-in operations pages may use, and in which windows.
struct Capability {
    std::vector<std::string> windows;     // "main", "settings", "terminal-auth"
    std::vector<std::string> operations;  // "plugin|operation", sorted
};

struct AppContext {
    std::string product_name;
    std::string identifier;  // names the application data folder
    std::string security_policy;
    PackageInfo package;
    std::optional<std::string> copyright;
    std::vector<std::string> deep_link_schemes;  // {"halvo"}
    std::vector<std::string> external_binaries;  // shipped beside the program
    Capability capability;
};

// Cannot fail on valid build data.
AppContext build_app_context();

// True when the operation ("dialog", "open") is granted for a page of the window with this label.
// The caller has already checked that the page is one of the application's own.
bool capability_allows(const Capability& capability, std::string_view window_label, std::string_view plugin,
                       std::string_view operation);

}  // namespace halvo
