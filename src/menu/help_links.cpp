/*
 * Joins a page path to a site address fixed at build time, dropping the base's trailing slashes so
 * they do not double the path's own.
 */
#include "menu/help_links.h"

namespace halvo {

std::string documentation_url() { return HALVO_DOCUMENTATION_URL; }

std::string website_page_url(const std::string& path) {
    std::string base = HALVO_WEBSITE_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

}  // namespace halvo
