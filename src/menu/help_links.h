// The addresses the Help menu and the About item point at, fixed when the program is built.
#pragma once

#include <string>

namespace halvo {

// The documentation site's root address (Help > Halvo Documentation, the About website).
std::string documentation_url();
// The product web site's page at `path` ("/changelog", "/privacy").
std::string website_page_url(const std::string& path);

}  // namespace halvo
