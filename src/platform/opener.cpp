#include "platform/opener.h"

#include <gio/gio.h>

#include <cctype>

namespace halvo {

Result<void> SystemOpener::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return Error(text);
    }
    return {};
}

bool opener_allows_url(const std::string& url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("mailto:", 0) == 0 ||
           lower.rfind("tel:", 0) == 0;
}

}  // namespace halvo
